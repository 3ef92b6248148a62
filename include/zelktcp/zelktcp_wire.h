/* zelktcp_wire.h: the numbers of the readers' protocol, for programs that read or write its frames, decode
 * its callbacks or set its faults. Plain C, every value a literal.
 *
 * The library and the tools take these values from here; the Python package and the dissector state them
 * again in their own languages, and the test suite checks that they agree with this file. The host library
 * keeps definitions of its own on purpose: it is the independent peer the reader is tested against. */
#ifndef ZELKTCP_WIRE_H
#define ZELKTCP_WIRE_H

/* A frame: length byte (payload length + 2), type byte, payload. */
#define ZELKTCP_FRAME_HEADER_SIZE 2  /* length byte and type byte: also the shortest frame */
#define ZELKTCP_FRAME_LENGTH_MAX  82 /* length byte of the longest frame */
#define ZELKTCP_FRAME_PAYLOAD_MAX 80
/* The most data a secured block carries: with its 8-byte MAC and padding it fills 80 bytes. Replies and
 * tag events keep to it in every session. */
#define ZELKTCP_SECURED_DATA_MAX 64
/* The payload of the HELO: the reader ID. */
#define ZELKTCP_READER_ID_SIZE 6

/* Type byte: bit 7 is set on every frame the reader sends and on none the host sends, bits 6-4 are the kind,
 * bits 3-0 the key number in the host's HELO-Auth step 1 and carried over unchanged elsewhere. */
#define ZELKTCP_TYPE_DIRECTION_BIT 0x80
#define ZELKTCP_TYPE_KIND_MASK     0x70
#define ZELKTCP_TYPE_LOW_NIBBLE    0x0F

/* Kinds (type byte AND ZELKTCP_TYPE_KIND_MASK); 0x10, 0x30 and 0x60 have no meaning and are refused. */
#define ZELKTCP_KIND_I_BLOCK   0x00 /* plain data; an empty one is the keep-alive */
#define ZELKTCP_KIND_IS_BLOCK  0x20 /* secured data: data and MAC, padded and encrypted */
#define ZELKTCP_KIND_HELO      0x40 /* the reader's announcement, sent by the reader only */
#define ZELKTCP_KIND_HELO_OK   0x50 /* the host opens the session; sent by the host only */
#define ZELKTCP_KIND_HELO_AUTH 0x70 /* one step of the mutual authentication */

/* Key numbers a host names in the low nibble of HELO-Auth step 1. */
#define ZELKTCP_KEY_OPERATOR 1
#define ZELKTCP_KEY_ADMIN    2

/* Link states, as ZelkTcp_ReaderStatus.link_state reports them. */
#define ZELKTCP_LINK_CLOSED        0
#define ZELKTCP_LINK_ANNOUNCED     1 /* HELO queued; waiting for HELO-OK or HELO-Auth step 1 */
#define ZELKTCP_LINK_CHALLENGED    2 /* step 1 answered; waiting for step 2 */
#define ZELKTCP_LINK_AUTHENTICATED 3 /* step 2 answered; waiting for the secured HELO-OK */
#define ZELKTCP_LINK_PLAIN         4 /* a plain session is open */
#define ZELKTCP_LINK_SECURE        5 /* a secured session is open */
/* Their names, indexed by state, as a brace initialiser of six strings. */
#define ZELKTCP_LINK_STATE_NAMES                                                                             \
    { "closed", "announced", "challenged", "authenticated", "plain", "secure" }

/* TLVs of the data blocks: a tag of one byte (00-7F) or of two (the first with ZELKTCP_TLV_TWO_BYTE_TAG_BIT
 * set), a length byte, the value. Tags are given here as one number: 0x00-0x7F for one byte, 0x8000-0xFFFF
 * for two. The reader picks a command by its first tag byte; the LED command needs the second to be 00. */
#define ZELKTCP_TLV_TWO_BYTE_TAG_BIT 0x80
#define ZELKTCP_TLV_IDENTITY         0x00 /* answered under ZELKTCP_TLV_IDENTITY_REPLY */
#define ZELKTCP_TLV_IDENTITY_REPLY   0x8100
#define ZELKTCP_TLV_IDENTITY_SHORT   0x01 /* this and the next two are answered under their own tag */
#define ZELKTCP_TLV_VERSION          0x02
#define ZELKTCP_TLV_READER_ID        0x03
#define ZELKTCP_TLV_OUTPUT           0x0A
#define ZELKTCP_TLV_RESET            0x0B /* value ZELKTCP_RESET_CONFIRMATION_0, _1 (zelktcp_rdr_simul.h) */
#define ZELKTCP_TLV_LOAD_DEFAULTS    0x0C /* administrator sessions only */
#define ZELKTCP_TLV_WRITE_REGISTER   0x0D /* administrator sessions only */
#define ZELKTCP_TLV_LED              0xD000
#define ZELKTCP_TLV_BUZZER           0xD100
#define ZELKTCP_TLV_TAG_PRESENTED    0xB000 /* tag event while register 0x60 reports no removals */
#define ZELKTCP_TLV_TAG_SWITCHED     0xB100 /* tag event while it does: presented, or removed (empty value) */
/* The most bytes the value of a tag event carries. */
#define ZELKTCP_TAG_BYTES_MAX 32

/* LED calls (on_led): led_code holds three LED states of ZELKTCP_LED_STATE_BITS bits each, the first LED in
 * the lowest bits. A display without time limit is two calls: time ZELKTCP_LED_TIME_UNLIMITED with second
 * code ZELKTCP_LED_TIMED_SECOND_CODE, then time ZELKTCP_LED_TIME_LONGEST with the LED code itself as second
 * code. Any other call shows the code for time_ms (ZELKTCP_LED_TIME_LONGEST at most). */
#define ZELKTCP_LED_STATE_BITS        4
#define ZELKTCP_LED_TIME_UNLIMITED    0
#define ZELKTCP_LED_TIME_LONGEST      65535
#define ZELKTCP_LED_TIMED_SECOND_CODE 0x300
/* The first two LEDs (led_code AND ZELKTCP_LED_FIRST_TWO_MASK; the third follows the reader's LED mode) of
 * the two displays, both without time limit, that tell the host is lost: the idle one, then this one. */
#define ZELKTCP_LED_FIRST_TWO_MASK 0x0FF
#define ZELKTCP_LED_IDLE           0x000
#define ZELKTCP_LED_HOST_LOST      0x074

/* Limits of a ZelkTcp_Fault (zelktcp_rdr_simul.h), beyond which ZelkTcp_AddReaderFault refuses. */
#define ZELKTCP_FAULTS_PER_READER      8
#define ZELKTCP_FAULT_PERMILLE_MAX     1000 /* from 1; 1000 acts on every frame it meets */
#define ZELKTCP_FAULT_DELAY_MIN_MS     1    /* DELAY: the shortest hold */
#define ZELKTCP_FAULT_DELAY_MAX_MS     60000
#define ZELKTCP_FAULT_SLICE_GAP_MAX_MS 1000 /* SLICE: the longest gap between pieces, from 0 */
#define ZELKTCP_FAULT_KIND_ANY         (-1) /* block_kind of a fault that meets frames of every kind */

#endif

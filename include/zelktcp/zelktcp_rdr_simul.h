/* zelktcp_rdr_simul: up to 64 simulated networked card readers in one process.
 *
 * Every export returns 1 on success and 0 on refusal; none says why it refused. Before
 * ZelkTcp_InitReaderLibrary and after ZelkTcp_ShutdownReaderLibrary only those two and
 * ZelkTcp_SetSecuritySettings succeed. Call the exports from one thread at a time, and never from a callback
 * (on_led, on_buzzer, the taps, the console callback), whichever thread it runs on, the application's own
 * included: they refuse such calls. From on_connect and on_disconnect, which run without the library lock,
 * ZelkTcp_GetReaderStatus, ZelkTcp_ReaderSendTag, ZelkTcp_ReaderSendTagRemoved, ZelkTcp_FormatCard and
 * ZelkTcp_CheckTagText are allowed. */
#ifndef ZELKTCP_RDR_SIMUL_H
#define ZELKTCP_RDR_SIMUL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Version of the library and of this header; the build checks them against the project's version. An
 * incompatible change to an export or a callback moves the major version and the SONAME (CHANGELOG.md). */
#define ZELKTCP_VERSION_MAJOR  2
#define ZELKTCP_VERSION_MINOR  0
#define ZELKTCP_VERSION_PATCH  0
#define ZELKTCP_VERSION_STRING "2.0.0"

/* Number of reader slots; valid reader indexes are 0 to ZELKTCP_MAX_READERS - 1. */
#define ZELKTCP_MAX_READERS 64

/* Label byte of the session MAC key derivation block (shared with every host). */
#define ZELKTCP_MAC_KEY_LABEL 0x4D
/* Label byte of the session cipher key derivation block (shared with every host). */
#define ZELKTCP_CIPHER_KEY_LABEL 0x43
/* First value byte the reset command must carry to be executed. */
#define ZELKTCP_RESET_CONFIRMATION_0 0x5A
/* Second value byte the reset command must carry to be executed. */
#define ZELKTCP_RESET_CONFIRMATION_1 0xA5
/* Constant mixed into the nonce generator when it seeds itself. */
#define ZELKTCP_NONCE_SEED 0x2F6B1E35u
/* Initial operator key (key number 1), as a brace initialiser of 16 bytes. */
#define ZELKTCP_DEFAULT_OPERATOR_KEY                                                                         \
    { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F }
/* Initial administrator key (key number 2), as a brace initialiser of 16 bytes. */
#define ZELKTCP_DEFAULT_ADMIN_KEY                                                                            \
    { 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF }

/* security_policy bit: refuse the plain session, only authenticated sessions are served. */
#define ZELKTCP_POLICY_SECURE_ONLY 0x01
/* security_policy bit: refuse authentication with the operator key (key number 1). */
#define ZELKTCP_POLICY_NO_OPERATOR_KEY 0x02
/* security_policy bit: refuse authentication with the administrator key (key number 2). */
#define ZELKTCP_POLICY_NO_ADMIN_KEY 0x04

/* A host connected to reader `reader` (listener thread, library lock not held; the reader reads as
 * connected). */
typedef void (*ZelkTcp_ConnectCallback)(int reader);
/* The host connection of reader `reader` ended (listener thread, library lock not held; still reads as
 * connected, unless ZelkTcp_ReadersStop ended it). */
typedef void (*ZelkTcp_DisconnectCallback)(int reader);
/* LED display of reader `reader`: three 4-bit LED states in led_code, time in ms (0 and 65535 mark an
 * unlimited display), second_code 0x300 or the led_code itself (library lock held: do not call exports). */
typedef void (*ZelkTcp_LedCallback)(int reader, int led_code, int time_ms, int second_code);
/* Buzzer of reader `reader` for duration_ms milliseconds (library lock held: do not call exports). */
typedef void (*ZelkTcp_BuzzerCallback)(int reader, int duration_ms);

/* What ZelkTcp_GetReaderStatus reports of one reader. */
typedef struct ZelkTcp_ReaderStatus {
    unsigned short port;             /* TCP port; 0 when the reader is disabled */
    int connected;                   /* 1 while a host connection is being served */
    unsigned char client_address[4]; /* the connected host's IPv4 address, network order */
    unsigned short client_port;      /* the connected host's TCP port */
    int link_state;   /* 0 closed, 1 announced, 2 challenged, 3 authenticated, 4 plain, 5 secure */
    int host_present; /* 1 while the host counts as present (replies and tag events are sent) */
} ZelkTcp_ReaderStatus;

/* Reader argument of the exports that act on every reader at once. */
#define ZELKTCP_ALL_READERS 255

/* Direction of a frame, of a fault and of a tap: frames the reader sends, frames it receives. */
#define ZELKTCP_TO_HOST   1
#define ZELKTCP_TO_READER 2

/* What a fault does to a frame it acts on. */
#define ZELKTCP_FAULT_DROP      1 /* not sent / discarded as if never received */
#define ZELKTCP_FAULT_DELAY     2 /* sent / handled param_ms later, order kept */
#define ZELKTCP_FAULT_CORRUPT   3 /* last byte inverted */
#define ZELKTCP_FAULT_DUPLICATE 4 /* sent / handled twice */
#define ZELKTCP_FAULT_SLICE     5 /* to the host only: written in 1-byte pieces param_ms apart */
#define ZELKTCP_FAULT_CLOSE     6 /* the connection is closed (FIN) instead */
#define ZELKTCP_FAULT_RESET     7 /* the connection is reset (RST) instead */

/* A fault injected into the frames of one reader. */
typedef struct ZelkTcp_Fault {
    int direction;  /* ZELKTCP_TO_HOST or ZELKTCP_TO_READER */
    int action;     /* ZELKTCP_FAULT_* */
    int permille;   /* chance that a frame it meets is acted on, 1..1000 (1000: every frame) */
    int count;      /* frames acted on before the fault ends by itself; 0: until cleared */
    int param_ms;   /* DELAY: how long each frame is held (1..60000); SLICE: gap between pieces (0..1000) */
    int block_kind; /* act only on frames of this kind (type byte AND 0x70, e.g. 0x00 I-Block); -1: any */
} ZelkTcp_Fault;

/* What happened at one reader since initialisation or its last counter reset. */
typedef struct ZelkTcp_ReaderCounters {
    unsigned long long connections,
        connections_refused; /* accepted; closed at once because the reader is busy */
    unsigned long long frames_from_host, frames_to_host, bytes_from_host, bytes_to_host; /* at the wire */
    unsigned long long frames_refused; /* frames or blocks refused with a trace line (session ended) */
    unsigned long long auth_ok, auth_failed;
    unsigned long long commands, admin_refused; /* TLV commands handled; refused for lack of rights */
    unsigned long long tags_sent, tags_dropped; /* dropped: suppressed, host absent, queue full */
    unsigned long long idle_timeouts, faults_applied;
} ZelkTcp_ReaderCounters;

/* Every frame as it goes onto or comes off the wire (library thread; the bytes are valid during the call). */
typedef void (*ZelkTcp_FrameCallback)(int reader, int direction, const unsigned char *frame, int length);
/* Every block the link layer accepts from the host or frames for it (library thread), with the type byte it
 * has on the wire (a secured block is an Is-Block either way) and its payload in the clear. */
typedef void (*ZelkTcp_BlockCallback)(int reader, int direction, int block_type, const unsigned char *payload,
                                      int length);
/* One whole console or trace line, with its line end. */
typedef void (*ZelkTcp_ConsoleCallback)(const char *line, int length);
/* The same, with the reader whose work wrote it (0 to 63), or -1 for a line of no reader. */
typedef void (*ZelkTcp_ConsoleReaderCallback)(int reader, const char *line, int length);

/* Clears the reader table, callbacks and flags (stopping the readers first if started); call it first. */
int ZelkTcp_InitReaderLibrary(void);
/* Replaces all four callbacks at once (each may be null); refused while started. */
int ZelkTcp_SetReaderCallbacks(ZelkTcp_ConnectCallback on_connect, ZelkTcp_DisconnectCallback on_disconnect,
                               ZelkTcp_LedCallback on_led, ZelkTcp_BuzzerCallback on_buzzer);
/* Enables reader `reader` on TCP port `port` (nonzero, not used by another reader); refused while started. */
int ZelkTcp_EnableReader(unsigned char reader, unsigned short port);
/* Enables reader `reader` on a port the system chooses at the next start and keeps from then on (read it
 * with ZelkTcp_GetReaderStatus); refused while started. */
int ZelkTcp_EnableReaderOnFreePort(unsigned char reader);
/* Disables reader `reader`; refused while started. */
int ZelkTcp_DisableReader(unsigned char reader);
/* Writes configuration register `reg` of an enabled reader from `length` bytes; refused while started. */
int ZelkTcp_ReaderPushConfig(unsigned char reader, unsigned char reg, const unsigned char *data,
                             unsigned char length);
/* Presents a tag (hex pairs, or '@' and literal characters) to a reader whose host is connected. */
int ZelkTcp_ReaderSendTag(unsigned char reader, const char *text);
/* Takes the tag away from a reader whose host is connected. */
int ZelkTcp_ReaderSendTagRemoved(unsigned char reader);
/* Starts every enabled reader and the scheduler; refused while started or when no reader is enabled. */
int ZelkTcp_ReadersStart(void);
/* Ends every host connection and the scheduler; refused while stopped. */
int ZelkTcp_ReadersStop(void);

/* Sets the operator and administrator keys (16 bytes each; null keeps a key) and the security_policy bits;
 * refused while started. The settings survive ZelkTcp_InitReaderLibrary. */
int ZelkTcp_SetSecuritySettings(const unsigned char *operator_key, const unsigned char *admin_key,
                                unsigned char security_policy);
/* Sets the 6-byte reader ID that reader `reader` announces; refused while started. */
int ZelkTcp_SetReaderId(unsigned char reader, const unsigned char *reader_id);
/* Fills *status for reader `reader`; refused for a reader of 64 or more or a null status. Takes the
 * library lock: refused from the callbacks but on_connect and on_disconnect. */
int ZelkTcp_GetReaderStatus(unsigned char reader, ZelkTcp_ReaderStatus *status);
/* Adds a fault to the frames of reader `reader` (at most 8, acted on in the order added); refused for a
 * value out of range. Any state after initialisation, also while started; so are the six below. */
int ZelkTcp_AddReaderFault(unsigned char reader, const ZelkTcp_Fault *fault);
/* Removes every fault of reader `reader`, or of every reader with ZELKTCP_ALL_READERS. */
int ZelkTcp_ClearReaderFaults(unsigned char reader);
/* Restarts the faults' chance draws from `seed`: the same seed and the same traffic act on the same frames.
 */
int ZelkTcp_SetFaultSeed(unsigned int seed);
/* busy 1: connections to reader `reader` are accepted and closed at once; 0: served again. */
int ZelkTcp_SetReaderBusy(unsigned char reader, int busy);
/* Copies the counters of reader `reader` into *counters. */
int ZelkTcp_GetReaderCounters(unsigned char reader, ZelkTcp_ReaderCounters *counters);
/* Zeroes the counters of reader `reader`, or of every reader with ZELKTCP_ALL_READERS. */
int ZelkTcp_ResetReaderCounters(unsigned char reader);
/* Sets both taps at once (null turns one off); they run on library threads with the lock held. */
int ZelkTcp_SetTapCallbacks(ZelkTcp_FrameCallback on_frame, ZelkTcp_BlockCallback on_block);
/* Routes every console and trace line to on_line, whole and in order per reader; null: standard output. */
int ZelkTcp_SetConsoleCallback(ZelkTcp_ConsoleCallback on_line);
/* The same with the line's reader. One console callback at a time: this and ZelkTcp_SetConsoleCallback each
 * replace what the other set; null from either sends the lines to standard output. */
int ZelkTcp_SetConsoleReaderCallback(ZelkTcp_ConsoleReaderCallback on_line);
/* 2: every line (the default); 1: no line that shows bytes or secrets; 0: no lines at all. */
int ZelkTcp_SetTraceDetail(int detail);
/* Writes the tag text (upper-case hex) of card `number` of `facility` in a Wiegand format ("w26",
 * "w34", "w35", "w37"), size counting the NUL; works in every state. */
int ZelkTcp_FormatCard(const char *format, unsigned long facility, unsigned long number, char *text,
                       int size);
/* 1 when `text` is a tag as the tools take one: hex pairs (blanks, tabs or colons between pairs) or '@' and
 * characters, 1 to 32 bytes. 0 otherwise, with a sentence naming what is wrong in `why` (`size` bytes with
 * its NUL; null or 0: none). ZelkTcp_ReaderSendTag reads any text as the firmware does, so a typo would be
 * another card: check a person's or a script's text with this first. Works in every state. */
int ZelkTcp_CheckTagText(const char *text, char *why, int size);
/* Stops the readers, ends every library thread, frees every resource and leaves the library uninitialised
 * (1 and nothing done when it is already); init may follow again. */
int ZelkTcp_ShutdownReaderLibrary(void);

#ifdef __cplusplus
}
#endif

#endif

/* A minimal embedding application: four readers on ports 4001 to 4004, callbacks printed, until
 * SIGINT or SIGTERM. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <zelktcp/zelktcp_rdr_simul.h>
#include <zelktcp/zelktcp_wire.h>

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static void on_connect(int reader) {
    printf("reader %d: host connected\n", reader);
}

static void on_disconnect(int reader) {
    printf("reader %d: host disconnected\n", reader);
}

/* Runs with the library lock held: it only prints, and never calls back into the library. A display
 * without time limit comes as two calls, the second one repeating the code. */
static void on_led(int reader, int led_code, int time_ms, int second_code) {
    if (time_ms == ZELKTCP_LED_TIME_UNLIMITED) {
        printf("reader %d: LEDs %03X without time limit\n", reader, led_code);
    } else if (time_ms != ZELKTCP_LED_TIME_LONGEST || second_code == ZELKTCP_LED_TIMED_SECOND_CODE) {
        printf("reader %d: LEDs %03X for %d ms\n", reader, led_code, time_ms);
    }
}

static void on_buzzer(int reader, int duration_ms) {
    printf("reader %d: buzzer %d ms\n", reader, duration_ms);
}

int main(void) {
    static const unsigned short first_port = 4001;
    unsigned char reader;

    ZelkTcp_InitReaderLibrary();
    ZelkTcp_SetReaderCallbacks(on_connect, on_disconnect, on_led, on_buzzer);
    for (reader = 0; reader < 4; ++reader) {
        /* Each reader announces its own ID: 00 00 00 00 00 <index + 1>. */
        const unsigned char reader_id[ZELKTCP_READER_ID_SIZE] = {0, 0, 0, 0, 0, (unsigned char)(reader + 1)};
        ZelkTcp_EnableReader(reader, (unsigned short)(first_port + reader));
        ZelkTcp_SetReaderId(reader, reader_id);
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (!ZelkTcp_ReadersStart()) {
        fprintf(stderr, "embed: the readers could not be started (ports 4001-4004 in use?)\n");
        return 1;
    }
    printf("embed: readers listening on ports 4001 to 4004; Ctrl-C ends\n");
    fflush(stdout);
    while (!stop_requested)
        pause();
    ZelkTcp_ShutdownReaderLibrary();
    return 0;
}

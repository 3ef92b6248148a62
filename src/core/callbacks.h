// The embedding application's callbacks, set while the readers are stopped and read by the library threads.
#pragma once

#include "zelktcp/zelktcp_rdr_simul.h"

struct library_callbacks {
    ZelkTcp_ConnectCallback on_connect;
    ZelkTcp_DisconnectCallback on_disconnect;
    ZelkTcp_LedCallback on_led;
    ZelkTcp_BuzzerCallback on_buzzer;
    ZelkTcp_FrameCallback on_frame = nullptr; // the taps: changed and read under the lock, also while started
    ZelkTcp_BlockCallback on_block = nullptr;
};

extern library_callbacks callbacks;

// True on a listener thread while it runs on_connect or on_disconnect, which it calls without the lock.
// Initial-exec, here and at the definition, for the reason on_library_thread is (platform/thread.h).
extern thread_local bool in_connection_callback __attribute__((tls_model("initial-exec")));

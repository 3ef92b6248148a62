// The library takes its exports from one thread at a time: every thread of the simulator that calls one
// after the readers have started (the console, the HTTP API, the event hub's watcher) holds this lock.
#pragma once
#include <mutex>

std::mutex &export_lock();

#include "library/export_lock.h"

namespace {

std::mutex calls;

} // namespace

std::mutex &export_lock() {
    return calls;
}

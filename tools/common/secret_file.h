// Reading a file that may hold keys: the simulator's configuration file and the host tool's key file.
#pragma once
#include <cstddef>
#include <string>

// Reads the file at `path` into `text`, at most `limit` bytes. Only a regular file is read: the file is
// opened without waiting, so that a FIFO or a device given by mistake is refused at once instead of holding
// the tool. `readable_by_others` is set when the file's group or other users may read it. False with the
// reason ("not a regular file", or the system's) in `reason`.
bool secret_file_read(const std::string &path, size_t limit, std::string &text, bool &readable_by_others,
                      std::string &reason);

// tshark with the dissector (tools/wireshark/zelktcp.lua) loaded, for tests that check what it decodes.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"

// tshark on the PATH, or "" when it is not installed (scripts/setup-debian.sh installs it).
std::string tshark_path();

// Starts tshark with `arguments`, its output in `directory`/`name`.stdout and .stderr. Its home is
// `directory`, so that no preference, profile or personal plugin of the user's (such as an installed copy of
// the dissector) takes part. False when it cannot be started.
bool tshark_start(const std::vector<std::string> &arguments, const std::string &directory,
                  const std::string &name, child_process &child);

// What tshark decoded from a capture file: for each packet, by frame number, the value of each field asked
// for, in the order asked, with several occurrences in one packet joined by ','; "" where the packet has
// none.
struct decoded_fields {
    std::map<int, std::vector<std::string>> rows;
    std::string errors; // tshark's standard error, for failure messages
};

// Reads `capture` through the dissector, with tshark's `options` (for example "-o",
// "zelktcp.reader_ports:4001") before the field list. False when tshark could not be run or did not end in
// time; tshark also ends well when the dissector fails to load, so callers check the fields.
bool tshark_read_fields(const std::string &capture, const std::vector<std::string> &fields,
                        const std::vector<std::string> &options, const std::string &directory,
                        decoded_fields &decoded);

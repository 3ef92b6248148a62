// The pcapng writer of the tools' captures (tools/common/pcapng_capture.h), read back by tshark: exported-PDU
// tags, interfaces, direction flags and comments, a comment added to the last packet, and a file cut
// short inside a packet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "pcapng_capture.h"
#include "support/child_process.h"
#include "tshark_run.h"

namespace {

// The order fixes the columns of every decoded row, so the expected rows below must follow it.
// FileCutInsideAPacket reads column 9, which is zelktcp.kind; a field put in ahead of it would
// shift that index.
const std::vector<std::string> writer_fields = {"frame.interface_name",
                                                "frame.interface_description",
                                                "frame.packet_flags_direction",
                                                "frame.comment",
                                                "exported_pdu.prot_name",
                                                "exported_pdu.ipv4_src",
                                                "exported_pdu.ipv4_dst",
                                                "exported_pdu.src_port",
                                                "exported_pdu.dst_port",
                                                "zelktcp.kind",
                                                "zelktcp.reader_id"};

// The first byte counts the whole frame: 2 header bytes and 6 of reader ID make 8. The type 0xC0
// is the direction bit 0x80 plus the kind 0x40, and only 0x40 shows as zelktcp.kind.
const uint8_t helo[] = {0x08, 0xC0, /* HELO */ 0x00, 0x00, 0x00, 0x00, 0x00, 0x01 /* reader ID */};
const uint8_t helo_ok[] = {0x02, 0x50 /* plain HELO-OK */};
const uint8_t keep_alive[] = {0x02, 0x00 /* empty I-Block */};

const capture_ends to_host{{127, 0, 0, 1}, {10, 1, 2, 3}, 4001, 40000};
const capture_ends to_reader{{10, 1, 2, 3}, {127, 0, 0, 1}, 40000, 4001};

// One packet for write(). The frame is a span and owns nothing, so its bytes must outlive the
// call; the constants above do.
struct written_packet {
    uint32_t interface;
    bool inbound;
    std::span<const uint8_t> frame;
    const char *comment;
};

class PcapngWriter : public ::testing::Test {
  protected:
    // Skipping returns before the directory is made. TearDown still runs after a skip and tells
    // from the empty name that there is nothing to remove.
    void SetUp() override {
        if (tshark_path().empty())
            GTEST_SKIP() << "tshark is not installed (scripts/setup-debian.sh installs it)";
        directory = make_test_directory();
        path = directory + "/written.pcapng";
    }
    void TearDown() override {
        if (!directory.empty()) remove_test_directory(directory);
    }
    // Leaves the capture open, so a test can add to it or close it itself. It returns void because
    // the ASSERT macros need that.
    void write(const std::vector<written_packet> &packets) {
        const std::scoped_lock guard(capture.lock);
        std::string error;
        ASSERT_TRUE(pcapng_open(capture, path, error)) << error;
        // Interfaces are numbered from 0 in the order they are added, and the packets of the tests
        // name them by these numbers.
        uint32_t interface = 0;
        ASSERT_TRUE(pcapng_add_interface(capture, "RDR00", "reader 0 on TCP port 4001", interface, error));
        ASSERT_EQ(0u, interface);
        ASSERT_TRUE(pcapng_add_interface(capture, "RDR07", "reader 7 on TCP port 4008", interface, error));
        ASSERT_EQ(1u, interface);
        // Inbound means from the host to the reader, so the flag picks the addresses as well as
        // the direction that is written.
        for (const auto &p : packets)
            ASSERT_TRUE(pcapng_write_pdu(capture, p.interface, p.inbound, capture_frame_dissector,
                                         p.inbound ? to_reader : to_host, p.frame, p.comment, error))
                << error;
    }
    // Expects the capture to be closed already, so that all of it is in the file. A failure is
    // only noted with EXPECT, since this function has a value to return.
    decoded_fields read() {
        decoded_fields decoded;
        EXPECT_TRUE(tshark_read_fields(path, writer_fields, {}, directory, decoded));
        return decoded;
    }
    pcapng_capture capture;
    std::string directory;
    std::string path;
};

TEST_F(PcapngWriter, TagsInterfacesFlagsAndComments) {
    write({{0, false, helo, ""}, {1, true, helo_ok, "a comment"}});
    {
        const std::scoped_lock guard(capture.lock);
        std::string error;
        // The last packet went to interface 1 inbound, so a comment meant for interface 0 outbound
        // must be refused. The empty comment of row 1 shows that it landed nowhere.
        EXPECT_FALSE(pcapng_comment_last(capture, 0, false, "not the last packet", error));
        // The packet already has a comment; the new one must join it and not replace it, as "a
        // comment; Fault corrupt R<H" in row 2.
        EXPECT_TRUE(pcapng_comment_last(capture, 1, true, "Fault corrupt R<H", error)) << error;
        // A packet written after the added comment shows that the file goes on correctly from
        // there.
        ASSERT_TRUE(
            pcapng_write_pdu(capture, 0, false, capture_frame_dissector, to_host, keep_alive, "", error));
        pcapng_close(capture);
    }
    const decoded_fields decoded = read();
    // Keyed by frame number, from 1. The whole map is compared, so a surplus packet fails too.
    // Direction 1 is inbound and 2 outbound.
    const std::map<int, std::vector<std::string>> want = {
        {1,
         {"RDR00", "reader 0 on TCP port 4001", "0x00000002", "", "zelktcp", "127.0.0.1", "10.1.2.3", "4001",
          "40000", "0x40", "00 00 00 00 00 01"}},
        {2,
         {"RDR07", "reader 7 on TCP port 4008", "0x00000001", "a comment; Fault corrupt R<H", "zelktcp",
          "10.1.2.3", "127.0.0.1", "40000", "4001", "0x50", ""}},
        {3,
         {"RDR00", "reader 0 on TCP port 4001", "0x00000002", "", "zelktcp", "127.0.0.1", "10.1.2.3", "4001",
          "40000", "0x00", ""}},
    };
    EXPECT_EQ(want, decoded.rows) << decoded.errors;
}

TEST_F(PcapngWriter, FileCutInsideAPacketReadsUpToTheLastWholeOne) {
    write({{0, false, helo, ""}, {0, true, helo_ok, ""}, {0, false, keep_alive, "cut"}});
    long size = 0;
    {
        const std::scoped_lock guard(capture.lock);
        // The position after the last write is the file's full size, bytes still in the buffer
        // included. It must be taken before the close, which ends the use of the handle.
        size = std::ftell(capture.file);
        pcapng_close(capture);
    }
    // As if killed while writing the last block.
    ASSERT_EQ(0, truncate(path.c_str(), size - 6));
    // A pcapng block ends with a 4-byte copy of its length, so losing 6 bytes cuts into the third
    // packet's block itself. read() still expects success: a cut file must give its whole packets.
    const decoded_fields decoded = read();
    ASSERT_EQ(2u, decoded.rows.size()) << decoded.errors;
    EXPECT_EQ("0x40", decoded.rows.at(1).at(9));
    EXPECT_EQ("0x50", decoded.rows.at(2).at(9));
}

TEST_F(PcapngWriter, FileThatCannotBeWrittenSaysWhy) {
    // /dev/full can be opened but fails on writing, so the second case passes only if pcapng_open
    // gets its first bytes out to the device before it returns.
    const struct {
        const char *name;
        std::string path;
        std::string error;
    } cases[] = {
        {"missing directory", directory + "/missing/x.pcapng",
         directory + "/missing/x.pcapng: cannot be created: No such file or directory"},
        {"full disk", "/dev/full", "/dev/full: cannot be written: No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::scoped_lock guard(capture.lock);
        std::string error;
        EXPECT_FALSE(pcapng_open(capture, c.path, error));
        EXPECT_EQ(c.error, error);
        // A failed open must leave no file behind in the capture, even where the file itself could
        // be opened, as with /dev/full.
        EXPECT_EQ(nullptr, capture.file);
    }
}

} // namespace

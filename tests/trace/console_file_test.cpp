// With standard output a file, the trace lines of a reader's step go out together at the step's end. None
// may be lost or left behind for a later step, and a line the application writes from a callback, flushed
// or not, keeps its place between the library's lines that came before the callback and those after it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/host_session.h"

namespace zh = zelktcp_host;

namespace {

using namespace std::chrono_literals;

// The console looks at what standard output is a few times a second; after this the file is known as one.
constexpr auto output_looked_at_again = 250ms;

// Writes its own line the way an application often does, through stdio and not flushed: to a file the
// stream holds it until the next flush, and the library's later lines must still come after it.
void printing_led(int reader, int code, int /*time*/, int /*second*/) {
    std::printf("APP%02d:led 0x%03X\n", reader, static_cast<unsigned>(code));
}

// Standard output pointed at a new file for the scope; the test's own capture gets it back at the end.
class stdout_file {
  public:
    explicit stdout_file(const std::string &path) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
    }
    ~stdout_file() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    stdout_file(const stdout_file &) = delete;
    stdout_file &operator=(const stdout_file &) = delete;

  private:
    int saved_ = -1;
};

using console_file_test = host_session_test;

TEST_F(console_file_test, each_steps_lines_reach_the_file_whole_and_before_the_callbacks_own) {
    const std::string directory = make_test_directory();
    const std::string path = directory + "/console.txt";
    std::string text;
    {
        const stdout_file redirected(path);
        std::this_thread::sleep_for(output_looked_at_again);
        init_library();
        ASSERT_EQ(ZelkTcp_SetReaderCallbacks(record_connect, record_disconnect, printing_led, nullptr), 1);
        ASSERT_NE(enable_on_free_port(0), 0);
        ASSERT_TRUE(start_on_free_ports());
        zh::connection host;
        connect_plain(host);
        zh::data_payload commands;
        ASSERT_TRUE(zh::command_led(commands, 2, 3));
        ASSERT_TRUE(zh::command_identity_short(commands));
        zh::tlv_item reply;
        ASSERT_EQ(zh::request(host, commands, zh::tag_identity_short, reply), zh::status::ok) << host.error;
        zh::close_connection(host);
        ASSERT_TRUE(wait_event(callback_event::disconnect, 0));
        // The stop ends every step, so every line of the readers is written by the time it returns.
        ASSERT_EQ(ZelkTcp_ReadersStop(), 1);
        text = read_text_file(path);
    }
    remove_test_directory(directory);

    const size_t command = text.find("# T=D000 L=02 V=0203");
    const size_t callback = text.find("APP00:led 0x042\n");
    ASSERT_NE(command, std::string::npos) << text;
    ASSERT_NE(callback, std::string::npos) << text;
    EXPECT_LT(command, callback) << "the LED command's trace line comes before the callback's own line:\n"
                                 << text;
    EXPECT_NE(text.find("# T=01 L=00 V=", callback), std::string::npos)
        << "the identity command after the LED command in the same block comes after the callback's line:\n"
        << text;
    EXPECT_NE(text.find("RDR00:The client has closed the link"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n")) << text;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.find("RDR", 1), std::string::npos) << "merged lines: " << line;
        EXPECT_EQ(line.find("APP", 1), std::string::npos) << "merged lines: " << line;
        start = end + 1;
    }
}

} // namespace

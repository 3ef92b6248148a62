// Whole runs of the built zelktcp-sim with --http: every route and its refusals, the token, the event
// stream while a host from the host library connects and lights the LEDs, the metrics through promtool, the
// command line's errors, and the end of the program with event streams open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <zelktcp/host.h>

#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;

// Drives a running simulator from outside by its HTTP API, its console and a host connection to
// its reader port, and checks that all of them tell the same state. A test usually starts a
// simulator of its own with start_sim, which has to succeed before the ports in http_sim can be
// used, and ends it with quit, whose exit status is checked too. Tables of route_case pass through
// send and expect_answers in order, so a row can build on the rows before it. event_reader and
// reader_wait hold a long request open on another thread while the test thread causes what it must
// report.
constexpr auto line_limit = 20s;
// Also the read timeout of the clients that http_sim makes, so it must stay above the 20 s wait
// for presence that one test sends through such a client.
constexpr auto run_limit = 30s;
// The exit status for a command line that is refused; a port already in use ends with 1 instead.
constexpr int usage_status = 2;
// Sent with changes and also compared whole with the answers' Content-Type, so a charset added to
// the answers would fail the tests.
const char json_type[] = "application/json";
const char promtool_path[] = "/usr/bin/promtool";

// A simulator serving reader 0 on a free port, with --http on a port of its choosing, its console a pipe.
struct http_sim {
    // Its port() and http_port hold usable values only after start_sim has succeeded.
    sim_run run;

    // Makes a new client at each call, so that a thread can have its own. An empty token sends no
    // Authorization header at all, which is not the same request as one with an empty token.
    httplib::Client client(const std::string &token = "") const {
        httplib::Client http("127.0.0.1", run.http_port);
        http.set_read_timeout(run_limit);
        if (!token.empty()) http.set_bearer_token_auth(token);
        return http;
    }
    // What a browser sends as Origin for a page that this server gave, port included.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(run.http_port); }
};

// Starts the simulator with --http `host`:0 and `arguments`, and checks that the line with the port it
// printed names `host`.
void start_sim(http_sim &sim, const std::vector<std::string> &arguments = {},
               const environment_list &environment = {}, const std::string &host = "127.0.0.1") {
    sim_options options;
    // Port 0 lets the system choose a free port, so that tests running side by side do not
    // collide. The number chosen is read back into http_port.
    options.http = host + ":0";
    options.arguments = arguments;
    options.environment = environment;
    // A failed ASSERT returns from this function only. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, without which they would go on with a simulator that does not run.
    ASSERT_TRUE(sim.run.start(options)) << sim.run.err();
    const std::string line = "sim http http://" + host + ":" + std::to_string(sim.run.http_port) + "/\n";
    ASSERT_NE(std::string::npos, sim.run.out().find(line)) << sim.run.out();
}

// An event stream read on a thread of its own until the simulator ends it or the test asks it to stop.
struct event_reader {
    // Guards text and status, which the stream's thread writes while the test thread reads.
    std::mutex lock;
    std::string text;
    // Stays 0 until the answer's headers have come.
    int status = 0;
    // Looked at only when data arrives, so a stop takes effect with the next piece of the stream.
    // It is atomic because the destructor sets it without the lock.
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(const http_sim &sim, const std::string &path = "/api/events") {
        // The thread uses this object and the simulator by reference, so both must outlive it. The
        // path is copied because the caller's string may be a temporary that is gone once start
        // returns.
        thread = std::thread([this, &sim, path] {
            httplib::Client http = sim.client();
            const auto result = http.Get(
                path,
                [this](const httplib::Response &response) {
                    const std::scoped_lock guard(lock);
                    status = response.status;
                    // Returning true lets the request go on to its body.
                    return true;
                },
                [this](const char *data, size_t length) {
                    const std::scoped_lock guard(lock);
                    text.append(data, length);
                    // Returning false makes the client give up the request, the only way out of a
                    // stream that the simulator keeps open.
                    return !stop.load();
                });
            // How the request ended does not matter: being cut off by the test or by the
            // simulator's end is expected, and the tests judge by the text collected.
            static_cast<void>(result);
        });
    }
    // Returns a copy, so that the caller searches it without holding up the stream's thread.
    std::string seen() {
        const std::scoped_lock guard(lock);
        return text;
    }
    // Waits until the stream holds every one of `parts`; false when it does not in time.
    bool wait_for(const std::vector<std::string> &parts, std::chrono::milliseconds limit = line_limit) {
        // The steady clock keeps the limit right even when the system's time is set meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each round searches everything received since the start. The parts may therefore
            // have come in any order, and an event from before the call counts as well: a test
            // that needs a new event must ask for text that no earlier one had.
            const std::string now = seen();
            bool all = true;
            for (const auto &part : parts)
                all = all && now.find(part) != std::string::npos;
            if (all) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    ~event_reader() {
        // The flag has to be set before the join, or the thread would go on reading. The join
        // itself is needed because destroying a std::thread that is still joinable ends the
        // program.
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

httplib::Headers origin_header(const std::string &origin) {
    return {{"Origin", origin}};
}

struct route_case {
    const char *name;
    const char *method; // GET, POST or DELETE
    const char *path;
    // Empty for a request without a body. GET does not send it.
    const char *body;
    // Left at 0 where a table of its own holds the expected status.
    int status;
    // A literal piece of the answer, not a pattern; an empty string is found in any answer.
    const char *answer_has;
};

httplib::Result send(httplib::Client &http, const route_case &c, const httplib::Headers &headers = {},
                     const char *content_type = json_type) {
    const std::string method = c.method;
    // A GET carries neither the body nor the content type, so setting them in a GET row has no
    // effect.
    if (method == "GET") return http.Get(c.path, headers);
    if (method == "DELETE") return http.Delete(c.path, headers, c.body, content_type);
    // Any method other than GET and DELETE goes out as POST, a mistyped one too.
    return http.Post(c.path, headers, c.body, content_type);
}

// Sends each case in order and checks its status, a part of its answer and that the answer is JSON (all
// but the page).
void expect_answers(httplib::Client &http, std::span<const route_case> cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = send(http, c);
        // Without an answer there is no status or body to look at, so the rest of the table is
        // given up. The caller still goes on after this function.
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(c.status, result->status) << result->body;
        EXPECT_NE(std::string::npos, result->body.find(c.answer_has)) << result->body;
        // The page is HTML, so its type is not compared.
        if (std::string(c.path) != "/") {
            EXPECT_EQ(json_type, result->get_header_value("Content-Type")) << result->body;
        }
    }
}

TEST(HttpApi, RoutesAnswerAndRefuseAsDocumented) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    httplib::Client http = sim.client();
    const std::string port = std::to_string(sim.run.port());
    // Each POST here is refused, so the rows leave the simulator as it was and do not depend on
    // their order. The statuses follow one pattern: 400 for a request that is wrong in itself, 404
    // for a reader or route that does not exist, 409 for a sound request that the present state
    // does not allow. The limit on the facility follows from the format: w26 has 8 facility bits,
    // so 255 is the highest and 256 is refused.
    const route_case cases[] = {
        {"every reader", "GET", "/api/readers", "", 200, "[{\"index\": 0, \"port\": "},
        {"one reader", "GET", "/api/readers/0", "", 200, "\"link\": \"closed\", \"host_present\": false"},
        {"no buzzer or tag before a callback", "GET", "/api/readers/0", "", 200,
         "\"buzzer_ms\": null, \"last_tag\": null, \"tag_removed\": false, \"busy\": false"},
        {"reader not enabled", "GET", "/api/readers/5", "", 404, "reader 5 is not enabled"},
        {"reader beyond the table", "GET", "/api/readers/640", "", 404, "is not enabled"},
        {"counters", "GET", "/api/readers/0/counters", "", 200, "\"frames_from_host\": 0"},
        {"counters of no reader", "GET", "/api/readers/7/counters", "", 404, "not enabled"},
        {"formats", "GET", "/api/formats", "", 200,
         "{\"name\": \"w26\", \"facility_bits\": 8, \"number_bits\": 16}"},
        {"dashboard page", "GET", "/", "", 200, "<html"},
        {"unknown route", "GET", "/api/nothing", "", 404, "\"error\""},
        {"tag in bad hex", "POST", "/api/readers/0/tag", R"({"text": "04A1G2"})", 400,
         "'G' is not a hex digit"},
        {"tag of odd length", "POST", "/api/readers/0/tag", R"({"text": "04A"})", 400,
         "odd number of hex digits"},
        {"tag text not a string", "POST", "/api/readers/0/tag", R"({"text": 4})", 400,
         "text must be a string"},
        {"tag and card at once", "POST", "/api/readers/0/tag", R"({"text": "04", "format": "w26"})", 400,
         "either text"},
        {"card facility out of range", "POST", "/api/readers/0/tag",
         R"({"format": "w26", "facility": 256, "number": 1})", 400,
         "facility must be a whole number from 0 to 255"},
        {"card of an unknown format", "POST", "/api/readers/0/tag",
         R"({"format": "h99", "facility": 1, "number": 1})", 400, "format must be one of w26"},
        {"card without number", "POST", "/api/readers/0/tag", R"({"format": "w26", "facility": 1})", 400,
         "facility and number are needed"},
        {"tag without a host", "POST", "/api/readers/0/tag", R"({"text": "04A1B2C3"})", 409,
         "has no host connected"},
        {"tag to no reader", "POST", "/api/readers/9/tag", R"({"text": "04A1B2C3"})", 404, "not enabled"},
        {"body not JSON", "POST", "/api/readers/0/tag", "text=04", 400, "not a JSON object"},
        {"body with an unknown field", "POST", "/api/readers/0/busy", R"({"busy": true, "why": 1})", 400,
         "unknown field 'why'"},
        {"busy not a boolean", "POST", "/api/readers/0/busy", R"({"busy": "yes"})", 400,
         "busy must be true or false"},
        {"remove without a host", "POST", "/api/readers/0/remove", "", 409, "has no host connected"},
        {"fault of an unknown action", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "melt"})", 400, "action must be drop, delay"},
        {"fault without direction", "POST", "/api/readers/0/faults", R"({"action": "drop"})", 400,
         "direction must be to-host or to-reader"},
        {"fault field mistyped", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "delay", "dealy_ms": 5})", 400,
         "unknown field 'dealy_ms' (did you mean delay_ms?)"},
        {"fault field far from any", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "drop", "colour": 5})", 400, "unknown field 'colour'\"}"},
        {"kind under both its names", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "drop", "kind": "I", "block_kind": "I"})", 400,
         "kind is given twice"},
        {"tag field mistyped", "POST", "/api/readers/0/tag", R"({"txet": "04"})", 400,
         "unknown field 'txet' (did you mean text?)"},
        {"field of a body-less route", "POST", "/api/stop", R"({"now": true})", 400, "unknown field 'now'"},
        {"fault permille out of range", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "drop", "permille": 0})", 400,
         "permille must be a whole number from 1"},
        {"delay without its time", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "delay"})", 400, "delay"},
        {"delay time with another action", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "drop", "delay_ms": 5})", 400,
         "delay_ms goes only with delay"},
        {"slice to the reader", "POST", "/api/readers/0/faults",
         R"({"direction": "to-reader", "action": "slice"})", 400, "to-host"},
        {"fault count fractional", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "drop", "count": 1.5})", 400, "not whole"},
        {"fault of an unknown block kind", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "drop", "kind": 3})", 400, "kind must be null"},
        {"start while started", "POST", "/api/start", "", 409, "already started"},
    };
    expect_answers(http, cases);
    // An exit status of 0 shows that none of the refused requests kept the simulator from ending
    // in order.
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

TEST(HttpApi, ChangesShowInTheReadersState) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    httplib::Client http = sim.client();
    // Each change, then what a read shows of it.
    const route_case cases[] = {
        {"busy on", "POST", "/api/readers/0/busy", R"({"busy": true})", 200,
         "{\"reader\": 0, \"busy\": true}"},
        {"busy shown", "GET", "/api/readers/0", "", 200, "\"busy\": true"},
        {"busy off", "POST", "/api/readers/0/busy", R"({"busy": false})", 200, "\"busy\": false"},
        {"fault added", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "delay", "delay_ms": 5, "kind": "I"})", 200,
         "{\"reader\": 0, \"faults\": 1}"},
        {"second fault, in the old words", "POST", "/api/readers/0/faults",
         R"({"direction": "to_reader", "action": "drop", "permille": 500, "count": 2, "block_kind": 0})", 200,
         "\"faults\": 2"},
        {"fault with every default given", "POST", "/api/readers/0/faults",
         R"({"direction": "to-host", "action": "drop", "permille": 1000, "count": 0, "delay_ms": 0,
             "kind": null})",
         200, "\"faults\": 3"},
        {"names and words in any case", "POST", "/api/readers/0/faults",
         R"({"Direction": "TO-READER", "ACTION": "Drop", "Kind": "is"})", 200, "\"faults\": 4"},
        {"faults shown", "GET", "/api/readers/0", "", 200, "\"faults\": 4"},
        {"card format in capitals", "POST", "/api/readers/0/tag",
         R"({"Format": "W26", "facility": 1, "number": 1})", 409, "has no host connected"},
        {"faults cleared", "DELETE", "/api/readers/0/faults", "", 200, "{\"reader\": 0, \"faults\": 0}"},
        {"stop", "POST", "/api/stop", "", 200, "{\"running\": false}"},
        {"stopped shown", "GET", "/api/readers/0", "", 200, "\"running\": false"},
        {"stop while stopped", "POST", "/api/stop", "{}", 409, "already stopped"},
        {"start", "POST", "/api/start", "{}", 200, "{\"running\": true}"},
    };
    expect_answers(http, cases);
    // The console sees what the API set: the same state behind both.
    ASSERT_TRUE(sim.run.command("fault 0 drop to-host"));
    // The command is only written to the console, so its answer is awaited before the read below;
    // otherwise the read could come before the fault exists.
    ASSERT_TRUE(sim.run.wait_line("sim RDR00 fault drop to-host added\n", line_limit));
    const auto reader = http.Get("/api/readers/0");
    ASSERT_TRUE(reader);
    // One, not five: the four faults added over HTTP were cleared by the DELETE in the table.
    EXPECT_NE(std::string::npos, reader->body.find("\"faults\": 1")) << reader->body;
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

TEST(HttpApi, ChangesNeedJsonFromTheServersOwnOrigin) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    httplib::Client http = sim.client();
    // The three routes give only the request. Their status of 0 and empty answer are not looked
    // at, as each request_case has its own status.
    const route_case busy = {"busy", "POST", "/api/readers/0/busy", R"({"busy": true})", 0, ""};
    const route_case clear = {"clear", "DELETE", "/api/readers/0/faults", "", 0, ""};
    // Differs from the one above only by its body, which is what makes the content type count.
    const route_case clear_with_body = {"clear", "DELETE", "/api/readers/0/faults", "{}", 0, ""};
    struct request_case {
        const char *name;
        // Refers to the routes declared above, which therefore have to outlive the table.
        const route_case &route;
        const char *content_type;
        std::string origin; // "" for none
        int status;
    };
    const request_case cases[] = {
        {"form body", busy, "application/x-www-form-urlencoded", "", 415},
        {"plain text body", busy, "text/plain", "", 415},
        {"delete with a body as text", clear_with_body, "text/plain", "", 415},
        {"delete without a body, whatever its type", clear, "text/plain", "", 200},
        {"another site", busy, json_type, "http://example.org", 403},
        {"another port of the same host", busy, json_type, "http://127.0.0.1:1", 403},
        {"delete from another site", clear, json_type, "http://example.org", 403},
        {"JSON with its charset", busy, "application/json; charset=utf-8", "", 200},
        {"the server's own origin", busy, json_type, sim.origin(), 200},
        {"localhost for the loopback address", busy, json_type,
         "http://localhost:" + std::to_string(sim.run.http_port), 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without an origin the header is left out altogether, as a client that is not a browser
        // would do.
        const auto result = send(
            http, c.route, c.origin.empty() ? httplib::Headers{} : origin_header(c.origin), c.content_type);
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(c.status, result->status) << result->body;
    }
    // The origin is checked for changes only; the same foreign origin that gets 403 above gets the
    // page here.
    const auto page = http.Get("/", origin_header("http://example.org"));
    ASSERT_TRUE(page);
    EXPECT_EQ(200, page->status)
        << "a read from another origin is answered; the browser keeps it from that page";
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

// Sends `head` (the request line and headers, without the blank line that ends them) and `body` on a
// connection of its own and returns the answer's status, 0 when there is none.
int raw_request_status(const http_sim &sim, const std::string &head, const std::string &body = "") {
    // A bare socket sends exactly the headers given. An HTTP client would add a Content-Length of
    // its own, and the request without one could not be tried.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(sim.run.http_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit applies to each recv, so a simulator that never answers ends the loop below with
    // an error instead of hanging the test. run_limit counts in seconds, so its count fits tv_sec
    // as it is.
    const timeval limit{static_cast<time_t>(run_limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The head comes without its last line end, which is why the text added here starts with one.
    // "Connection: close" makes the server close after its answer, and that is how the reading
    // loop knows the answer is complete.
    const std::string text = head + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" + body;
    std::string answer;
    // This send is the socket call, not the helper above with the same name. MSG_NOSIGNAL turns a
    // connection closed by the other side into an error; without it the signal would end the whole
    // test program.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buffer[4096];
        ssize_t got = 0;
        // An answer may come in several pieces. The loop ends at 0 when the server has closed, or
        // below 0 on a timeout or an error, and keeps what had come until then.
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    const std::string head_of_answer = "HTTP/1.1 ";
    // No case expects 0, so a missing or unreadable answer fails the comparison in the caller.
    if (!answer.starts_with(head_of_answer)) return 0;
    // atoi stops at the blank after the digits: "HTTP/1.1 403 Forbidden" gives 403.
    return std::atoi(answer.c_str() + head_of_answer.size());
}

TEST(HttpApi, ChangesWithoutABodyNeedNoContentType) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    // Starts with a line end because it is appended to a request line, which does not have one
    // yet.
    const std::string foreign = "\r\nOrigin: http://example.org";
    struct bodyless_case {
        const char *name;
        std::string head;
        int status;
        // The default lets the rows leave the body out; only the last one gives it.
        const char *body = "";
    };
    // The second row starts the readers that the first one stopped, so they run when the refused
    // stops follow. The 409 for remove is as good as a success here: it comes from the missing
    // host, so the request got past the content type check. A Sec-Fetch-Site of cross-site or
    // same-site is refused even though no Origin is given.
    const bodyless_case cases[] = {
        {"stop, no Content-Length", "POST /api/stop HTTP/1.1", 200},
        {"start, Content-Length 0", "POST /api/start HTTP/1.1\r\nContent-Length: 0", 200},
        {"remove reaches its reason", "POST /api/readers/0/remove HTTP/1.1", 409},
        {"delete", "DELETE /api/readers/0/faults HTTP/1.1", 200},
        {"delete from the own origin", "DELETE /api/readers/0/faults HTTP/1.1\r\nOrigin: " + sim.origin(),
         200},
        {"a route that needs a body", "POST /api/readers/0/busy HTTP/1.1", 400},
        {"from another site", "POST /api/stop HTTP/1.1" + foreign, 403},
        {"delete from another site", "DELETE /api/readers/0/faults HTTP/1.1" + foreign, 403},
        {"a browser's cross-site request", "POST /api/stop HTTP/1.1\r\nSec-Fetch-Site: cross-site", 403},
        {"a browser's same-site request", "POST /api/stop HTTP/1.1\r\nSec-Fetch-Site: same-site", 403},
        {"a body without its type", "POST /api/stop HTTP/1.1\r\nContent-Length: 2", 415, "{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, raw_request_status(sim, c.head, c.body));
    }
    httplib::Client http = sim.client();
    const auto reader = http.Get("/api/readers/0");
    ASSERT_TRUE(reader);
    // A refusal must also have no effect. One of the refused stops carried out before its 403 or
    // 415 would show here as running false.
    EXPECT_NE(std::string::npos, reader->body.find("\"running\": true")) << "the refused stop did nothing";
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

TEST(HttpApi, TokenIsNeededOnEveryRequestOnceGiven) {
    const std::string token = "s3cret-token";
    // The token can come from the command line or from the environment, and both must behave
    // alike. Each way gets a simulator of its own.
    for (const bool from_environment : {false, true}) {
        SCOPED_TRACE(from_environment ? "ZELKTCP_HTTP_TOKEN" : "--http-token");
        http_sim sim;
        // Only one of the two is given in each round, so a round cannot pass by the other way.
        ASSERT_NO_FATAL_FAILURE(start_sim(
            sim,
            from_environment ? std::vector<std::string>{} : std::vector<std::string>{"--http-token", token},
            from_environment ? environment_list{{"ZELKTCP_HTTP_TOKEN", token}} : environment_list{}));
        struct token_case {
            const char *name;
            std::string token;
            int status;
        };
        // The wrong tokens are close to the right one on purpose. One differs only in the case of
        // its last letter, one is its beginning and one has a letter more, so a comparison that
        // ignores case or stops at the shorter length would let one of them in.
        const token_case cases[] = {
            {"none", "", 401},           {"wrong", "s3cret-tokeN", 401},
            {"a prefix", "s3cret", 401}, {"longer", token + "x", 401},
            {"right", token, 200},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            httplib::Client http = sim.client(c.token);
            // Covers plain reads, the metrics and the event stream, so that a route added without
            // the check is not mistaken for the rule.
            for (const char *path : {"/api/readers", "/api/readers/0/counters", "/metrics", "/api/events"}) {
                // Only the status is read, so that the event stream ends with it.
                int status = 0;
                // Returning false from the first callback gives up the request as soon as the
                // status is known. With the right token the event stream would otherwise not end
                // by itself, and the loop would hang there.
                static_cast<void>(http.Get(
                    path,
                    [&status](const httplib::Response &response) {
                        status = response.status;
                        return false;
                    },
                    [](const char *, size_t) { return false; }));
                EXPECT_EQ(c.status, status) << path;
            }
            // The page carries no state: a browser opening its URL cannot send the token.
            const auto page = http.Get("/");
            ASSERT_TRUE(page);
            EXPECT_EQ(200, page->status);
            // A change is refused in the same way as a read. With the right token the status is
            // 200, since setting busy to false is valid even when it is false already.
            const auto change = http.Post("/api/readers/0/busy", R"({"busy": false})", json_type);
            ASSERT_TRUE(change);
            EXPECT_EQ(c.status, change->status) << change->body;
        }
        // Looked at after requests with right and wrong tokens have been handled, so a token
        // written while refusing one would be found too. Both outputs are searched together.
        const std::string out = sim.run.out() + sim.run.err();
        EXPECT_EQ(std::string::npos, out.find(token)) << "the token must never be printed:\n" << out;
        EXPECT_EQ(0, sim.run.quit(run_limit));
    }
}

TEST(HttpApi, EventStreamShowsAHostsSessionLedsTagsAndFaults) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    event_reader events;
    // Asks for the frames as well; the second stream below is opened without the parameter and
    // must not get them.
    events.start(sim, "/api/events?frames=1");
    // The greeting shows that the stream is open. Only then may the host connect, or its connect
    // event could pass before anyone listens.
    ASSERT_TRUE(events.wait_for({"event: hello\ndata: {\"readers\": [{\"index\": 0"})) << events.seen();
    // Can be read without the lock: the headers set it before the text that wait_for has just
    // found, and it is not written again.
    EXPECT_EQ(200, events.status);
    event_reader without_frames;
    without_frames.start(sim);
    ASSERT_TRUE(without_frames.wait_for({"event: hello\n"})) << without_frames.seen();

    // Held by pointer so that the reset further down can close the connection at a chosen moment,
    // while the streams are still being read.
    auto host = std::make_unique<zelktcp_host::connection>();
    zelktcp_host::connection &conn = *host;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::open_connection(conn, "127.0.0.1", sim.run.port()))
        << conn.error;
    // The steps have a fixed order: the reader's greeting is received first, then the session is
    // opened, and only then is data sent.
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::receive_helo(conn)) << conn.error;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::start_plain_session(conn)) << conn.error;
    zelktcp_host::data_payload led{};
    // LED states 1 and 1 for 3 seconds: the event tells them as code 17, which is 0x011, and
    // time_ms 3000.
    ASSERT_TRUE(zelktcp_host::command_led_timed(led, 1, 1, 3));
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::send_data(conn, led.view())) << conn.error;
    zelktcp_host::data_payload buzzer{};
    ASSERT_TRUE(zelktcp_host::command_buzzer(buzzer, 1));
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::send_data(conn, buzzer.view())) << conn.error;
    // The parts are looked for in the whole stream, so their order is not checked, only that each
    // has come. The events are made on the simulator's side some time after the sends, so a plain
    // look without waiting could be too early.
    EXPECT_TRUE(events.wait_for(
        {"event: connect\ndata: {\"reader\": 0, \"host\": \"127.0.0.1:",
         "event: link\ndata: {\"reader\": 0, \"link\": \"plain\", \"host_present\": true}",
         "event: led\ndata: {\"reader\": 0, \"code\": 17, \"time_ms\": 3000",
         "event: buzzer\ndata: {\"reader\": 0, \"duration_ms\": ",
         "event: frame\ndata: {\"reader\": 0, \"direction\": \"to-reader\", \"hex\": \"0250\"}"}))
        << events.seen();
    EXPECT_TRUE(without_frames.wait_for({"event: led\ndata: {\"reader\": 0, \"code\": 17"}))
        << without_frames.seen();
    // That something is absent can only be judged once the stream is known to work. The LED event
    // found just before proves that, and frames had passed by then.
    EXPECT_EQ(std::string::npos, without_frames.seen().find("event: frame")) << without_frames.seen();

    httplib::Client http = sim.client();
    // Now that a host is present, a card is accepted; without one the same kind of request gets
    // 409.
    const auto tag =
        http.Post("/api/readers/0/tag", R"({"format": "w26", "facility": 100, "number": 12345})", json_type);
    ASSERT_TRUE(tag);
    EXPECT_EQ(200, tag->status) << tag->body;
    const std::string tag_head = "{\"reader\": 0, \"text\": \"";
    ASSERT_EQ(0u, tag->body.find(tag_head)) << tag->body;
    // Cuts the card's text out of the answer instead of writing it here. The text starts right
    // after the head, at position 23, and runs to the next quotation mark; the event awaited below
    // must carry the same text.
    const std::string card_text =
        tag->body.substr(tag_head.size(), tag->body.find('"', tag_head.size()) - tag_head.size());
    // A tag from the console is an event as well.
    ASSERT_TRUE(sim.run.command("tag 0 04A1B2C3"));
    const auto remove = http.Post("/api/readers/0/remove", "", json_type);
    ASSERT_TRUE(remove);
    EXPECT_EQ(200, remove->status) << remove->body;
    const auto busy = http.Post("/api/readers/0/busy", R"({"busy": true})", json_type);
    ASSERT_TRUE(busy);
    EXPECT_TRUE(events.wait_for({"event: tag\ndata: {\"reader\": 0, \"text\": \"" + card_text + "\"}",
                                 "event: tag\ndata: {\"reader\": 0, \"text\": \"04A1B2C3\"}",
                                 "event: tag\ndata: {\"reader\": 0, \"removed\": true}",
                                 "event: busy\ndata: {\"reader\": 0, \"busy\": true}"}))
        << events.seen();
    // What the events told, a read of the reader tells as well.
    const auto reader = http.Get("/api/readers/0");
    ASSERT_TRUE(reader);
    // The events tell of changes and the reader object tells the state, so both must end up the
    // same.
    for (const char *part : {"\"connected\": true, \"host\": \"127.0.0.1:",
                             "\"link\": \"plain\", \"host_present\": true", "\"busy\": true"})
        EXPECT_NE(std::string::npos, reader->body.find(part)) << part << "\n" << reader->body;

    // The next frame from the host is dropped, and the library's line about it becomes an event.
    const auto fault = http.Post("/api/readers/0/faults",
                                 R"({"direction": "to-reader", "action": "drop", "count": 1})", json_type);
    ASSERT_TRUE(fault);
    EXPECT_EQ(200, fault->status) << fault->body;
    // Gives the fault a frame to act on. The send succeeds on the host's side although the reader
    // drops the frame.
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::send_keep_alive(conn)) << conn.error;
    // Two different events: one for the fault being added, with the count, and one for the moment
    // it acted.
    EXPECT_TRUE(events.wait_for({"event: fault\ndata: {\"reader\": 0, \"faults\": 1}",
                                 "event: fault\ndata: {\"reader\": 0, \"acted\": \"drop to-reader\"}"}))
        << events.seen();

    // Destroys the connection, which the reader sees as its host going away.
    host.reset();
    EXPECT_TRUE(events.wait_for(
        {"event: disconnect\ndata: {\"reader\": 0}",
         "event: link\ndata: {\"reader\": 0, \"link\": \"closed\", \"host_present\": false}"}))
        << events.seen();
    // The streams belong to the HTTP server and not to the readers, so they go on after the
    // readers stop and can tell of it.
    const auto stop = http.Post("/api/stop", "", json_type);
    ASSERT_TRUE(stop);
    EXPECT_TRUE(events.wait_for({"event: state\ndata: {\"running\": false}"})) << events.seen();
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

// A wait on the reader object, sent on a thread of its own: its answer once the simulator gives it.
struct reader_wait {
    // Can be taken with get only once. A future from std::async also waits in its destructor until
    // the request is done, so a test that fails early may still take as long as the wait it
    // started.
    std::future<httplib::Result> answer;

    void start(const http_sim &sim, const std::string &query) {
        // The async policy starts the request at once. Without it the request might be put off
        // until get is called, and the test would never have a wait under way. The simulator is
        // used by reference and must outlive the answer; the query is copied.
        answer = std::async(std::launch::async, [&sim, query] {
            httplib::Client http = sim.client();
            // Longer than the longest wait.
            http.set_read_timeout(std::chrono::seconds(70));
            return http.Get("/api/readers/0?" + query);
        });
    }
};

// A host that authenticates (key 1) opens the session only after HELO-Auth step 1 made it present: a test
// that waits for the session, not for presence, gets its tag secured.
TEST(HttpApi, WaitForASessionThenATagLeavesSecured) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    httplib::Client http = sim.client();
    reader_wait session;
    // The parameter's name and its value are taken in any case.
    session.start(sim, "Wait=SESSION&timeout_ms=20000");
    reader_wait secure;
    secure.start(sim, "wait=secure&timeout_ms=20000");
    // A wait that ends without its state tells the state reached.
    const auto timed_out = http.Get("/api/readers/0?wait=plain&timeout_ms=50");
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(408, timed_out->status) << timed_out->body;
    // Position 0 means that the answer begins with this text. The error is followed by the whole
    // reader object, so the client learns the state reached without another request.
    EXPECT_EQ(0u, timed_out->body.find("{\"error\": \"reader 0: no plain session after 50 ms\", \"reader\": "
                                       "{\"index\": 0, "))
        << timed_out->body;
    EXPECT_NE(std::string::npos, timed_out->body.find("\"link\": \"closed\"")) << timed_out->body;
    // The waits hold no lock: other requests go on meanwhile.
    const auto meanwhile = http.Get("/api/readers/0");
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(200, meanwhile->status) << meanwhile->body;

    auto host = std::make_unique<zelktcp_host::connection>();
    zelktcp_host::connection &conn = *host;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::open_connection(conn, "127.0.0.1", sim.run.port()))
        << conn.error;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::receive_helo(conn)) << conn.error;
    // After this step the host counts as present but the link is only "challenged". The test stays
    // at this point to tell presence and session apart.
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::auth_step1(conn, 1, zelktcp_host::default_operator_key))
        << conn.error;
    // Sent from this thread and with a client that waits 30 s, so its limit of 20 s has to stay
    // below that.
    const auto present = http.Get("/api/readers/0?wait=present&timeout_ms=20000");
    ASSERT_TRUE(present);
    EXPECT_EQ(200, present->status) << present->body;
    EXPECT_NE(std::string::npos, present->body.find("\"link\": \"challenged\", \"host_present\": true"))
        << present->body;
    // The session is not open before step 2 and the secured HELO-OK, so its waits cannot have answered.
    EXPECT_NE(std::future_status::ready, session.answer.wait_for(std::chrono::seconds(0)));
    // Step 2 and the secured HELO-OK have to follow in this order; the session counts as open
    // after both.
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::auth_step2(conn)) << conn.error;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::send_secured_helo_ok(conn)) << conn.error;
    // One secured session ends both waits: "session" is content with a plain or a secure link,
    // "secure" only with this one.
    for (reader_wait *wait : {&session, &secure}) {
        // get blocks until the answer is there, so no polling is needed; the wait's own limit of
        // 20 s bounds it.
        const httplib::Result result = wait->answer.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(200, result->status) << result->body;
        EXPECT_NE(std::string::npos, result->body.find("\"link\": \"secure\", \"host_present\": true"))
            << result->body;
    }

    const auto tag = http.Post("/api/readers/0/tag", R"({"text": "04A1B2C3"})", json_type);
    ASSERT_TRUE(tag);
    EXPECT_EQ(200, tag->status) << tag->body;
    zelktcp_host::block block{};
    // The reader may send keep-alives at any moment, so they are skipped until the first other
    // block, which must be the tag.
    do {
        ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::receive_block(conn, block)) << conn.error;
    } while (zelktcp_host::is_keep_alive(block));
    EXPECT_EQ(zelktcp_host::type_reader_is_block, block.type);
    // Ends with the four bytes that were posted as the text 04A1B2C3.
    const std::vector<uint8_t> tag_event = {0xB0, 0x00, 0x04, 0x04, 0xA1, 0xB2, 0xC3};
    // Both sides are vectors, so a difference in length fails as well as one in content.
    EXPECT_EQ(tag_event, std::vector<uint8_t>(block.data().begin(), block.data().end()));
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

TEST(HttpApi, WaitsAreCheckedAndBounded) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    httplib::Client http = sim.client();
    // The limits are tried just outside: 0 and 60001, where 1 to 60000 is allowed. "1s" is refused
    // because the whole text must be a number, and WAIT counts as a second wait because names are
    // taken in any case. The last three rows go together: a wait is refused at once while the
    // readers are stopped, as no host could come, and the start puts them back.
    const route_case cases[] = {
        {"unknown state", "GET", "/api/readers/0?wait=sesion", "", 400,
         "wait must be present, session, plain or secure (did you mean session?)"},
        {"unknown parameter", "GET", "/api/readers/0?wiat=session", "", 400,
         "unknown parameter 'wiat' (did you mean wait?)"},
        {"timeout alone", "GET", "/api/readers/0?timeout_ms=10", "", 400, "timeout_ms goes only with wait"},
        {"wait twice", "GET", "/api/readers/0?wait=present&WAIT=plain", "", 400, "wait is given twice"},
        {"timeout 0", "GET", "/api/readers/0?wait=present&timeout_ms=0", "", 400,
         "timeout_ms must be a whole number from 1 to 60000"},
        {"timeout above the longest", "GET", "/api/readers/0?wait=present&timeout_ms=60001", "", 400,
         "from 1 to 60000"},
        {"timeout not a number", "GET", "/api/readers/0?wait=present&timeout_ms=1s", "", 400,
         "from 1 to 60000"},
        {"reader not enabled", "GET", "/api/readers/3?wait=present", "", 404, "reader 3 is not enabled"},
        {"stop", "POST", "/api/stop", "", 200, "\"running\": false"},
        {"while stopped", "GET", "/api/readers/0?wait=present", "", 409, "the readers are stopped"},
        {"start", "POST", "/api/start", "", 200, "\"running\": true"},
    };
    expect_answers(http, cases);
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

// Polls GET `path` until its body holds `part`; the last body when it does not in time.
bool wait_for_answer(httplib::Client &http, const std::string &path, const std::string &part,
                     std::string &body) {
    const auto deadline = std::chrono::steady_clock::now() + line_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto result = http.Get(path);
        // A failed request leaves its error text in the body, so the caller's message shows why
        // nothing was found. It does not end the polling.
        body = result ? result->body : httplib::to_string(result.error());
        if (body.find(part) != std::string::npos) return true;
        // The pause keeps the polling from flooding the simulator, yet is short enough to catch a
        // display that lasts only one second.
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A timed display is the reader's for its time, then the one before it is again: the reader object and
// the console's status tell the display that holds, and the last tag, to a client that comes later.
TEST(HttpApi, ReaderObjectTellsTheDisplayThatHoldsAndTheLastTag) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    httplib::Client http = sim.client();
    auto host = std::make_unique<zelktcp_host::connection>();
    zelktcp_host::connection &conn = *host;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::open_connection(conn, "127.0.0.1", sim.run.port()))
        << conn.error;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::receive_helo(conn)) << conn.error;
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::start_plain_session(conn)) << conn.error;
    std::string body;
    // The host-present display (3 s of 0x011) and then the idle display 0x500 before it.
    zelktcp_host::data_payload idle{};
    ASSERT_TRUE(zelktcp_host::command_led_idle(idle));
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::send_data(conn, idle.view())) << conn.error;
    // The numbers are decimal in JSON: 1280 is 0x500 and 65535 is 0xFFFF. An unlimited display has
    // no time left to count and none after it, hence left_ms 0 and next_code null.
    ASSERT_TRUE(wait_for_answer(http, "/api/readers/0",
                                "\"led\": {\"code\": 1280, \"time_ms\": 65535, \"second_code\": 1280, "
                                "\"left_ms\": 0, \"next_code\": null}",
                                body))
        << body;
    zelktcp_host::data_payload red{};
    // LED states 2 and 0 for one second, so the code is 2 and the time 1000 ms.
    ASSERT_TRUE(zelktcp_host::command_led_timed(red, 2, 0, 1));
    ASSERT_EQ(zelktcp_host::status::ok, zelktcp_host::send_data(conn, red.view())) << conn.error;
    // Has to be caught within its one second. The body found here is used by the next two checks,
    // so all three look at the same moment.
    ASSERT_TRUE(wait_for_answer(http, "/api/readers/0", "\"led\": {\"code\": 2, \"time_ms\": 1000", body))
        << body;
    // The idle display from before is named as the one that returns.
    EXPECT_NE(std::string::npos, body.find("\"next_code\": 1280}")) << body;
    // A display still running has some time left, so 0 must not be told here.
    EXPECT_EQ(std::string::npos, body.find("\"left_ms\": 0,")) << body;
    // Nothing more was sent: the idle display has to come back by itself when the second is over.
    EXPECT_TRUE(wait_for_answer(http, "/api/readers/0", "\"led\": {\"code\": 1280, \"time_ms\": 65535", body))
        << "the timed display did not end:\n"
        << body;
    // The console is asked only after the idle display has returned, so it must show that one and
    // not the timed display sent last.
    ASSERT_TRUE(sim.run.command("status 0"));
    EXPECT_TRUE(sim.run.wait_line(" led 0x500 (led1 0, led2 0, led3 5) ", line_limit)) << sim.run.out();

    const auto tag = http.Post("/api/readers/0/tag", R"({"text": "04A1B2C3"})", json_type);
    ASSERT_TRUE(tag);
    EXPECT_EQ(200, tag->status) << tag->body;
    // Polled, because the reader object may show the tag a moment after the request was answered.
    EXPECT_TRUE(
        wait_for_answer(http, "/api/readers/0", "\"last_tag\": \"04A1B2C3\", \"tag_removed\": false", body))
        << body;
    const auto removed = http.Post("/api/readers/0/remove");
    ASSERT_TRUE(removed);
    // Removing a tag keeps its text: only the flag changes, so a client that comes later still
    // learns which tag it was.
    EXPECT_TRUE(
        wait_for_answer(http, "/api/readers/0", "\"last_tag\": \"04A1B2C3\", \"tag_removed\": true", body))
        << body;
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

TEST(HttpApi, MetricsPassPromtool) {
    http_sim sim;
    ASSERT_NO_FATAL_FAILURE(start_sim(sim));
    httplib::Client http = sim.client();
    const auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(200, metrics->status);
    // The same two labels stand on each of the reader's metrics; the port is only known at run
    // time.
    const std::string labels = "{reader=\"0\",port=\"" + std::to_string(sim.run.port()) + "\"}";
    // Each text ends with the line end, so the value is compared whole: " 0" with the line end
    // does not match a value such as 0.5.
    for (const std::string &line : std::vector<std::string>{
             "# TYPE zelktcp_frames_from_host_total counter\n",
             "zelktcp_frames_from_host_total" + labels + " 0\n",
             "zelktcp_faults_applied_total" + labels + " 0\n", "zelktcp_connected" + labels + " 0\n",
             "zelktcp_link_state" + labels + " 0\n", "zelktcp_running 1\n"}) {
        EXPECT_NE(std::string::npos, metrics->body.find(line)) << line << "\n" << metrics->body;
    }
    // Ended before the skip below, which leaves the test at once. The metrics are already in
    // memory, so the simulator is no longer needed.
    EXPECT_EQ(0, sim.run.quit(run_limit));
    // promtool is not installed everywhere. The test is then reported as skipped instead of
    // passed, although the checks above have been made.
    if (access(promtool_path, X_OK) != 0)
        GTEST_SKIP() << promtool_path << " is missing: the metrics were not linted";
    const std::string path = sim.run.file("metrics.txt");
    write_text_file(path, metrics->body);
    // The shell feeds the file to promtool and keeps both of its outputs in a second file, which
    // becomes the message when the check fails.
    const std::string check =
        std::string(promtool_path) + " check metrics < " + path + " > " + path + ".lint 2>&1";
    // std::system gives 0 only when the command ran and ended with status 0.
    EXPECT_EQ(0, std::system(check.c_str())) << read_text_file(path + ".lint");
}

TEST(HttpApi, OpenEventStreamsAndWaitsEndWithTheProgram) {
    // The numbers of streams and waits that the simulator takes. The test fills both and expects
    // 503 for one more, so they must change together with the simulator's own limits.
    constexpr int streams_most = 8;
    constexpr size_t waits_most = 8;
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "quit");
        http_sim sim;
        ASSERT_NO_FATAL_FAILURE(start_sim(sim));
        // Held by pointer because an event_reader cannot be moved: its thread keeps the object's
        // address, and its mutex and atomic flag do not allow a move either.
        std::vector<std::unique_ptr<event_reader>> readers;
        for (int stream = 0; stream < streams_most; ++stream) {
            readers.push_back(std::make_unique<event_reader>());
            readers.back()->start(sim);
            // Each stream must be known to be open before the next one, so that the request made
            // below is surely the ninth.
            ASSERT_TRUE(readers.back()->wait_for({"event: hello\n"})) << "stream " << stream;
        }
        // Waits for a host that never comes, as long as a wait may: one more than the simulator takes.
        std::vector<reader_wait> waits(waits_most + 1);
        for (auto &wait : waits)
            wait.start(sim, "wait=present&timeout_ms=60000");
        httplib::Client http = sim.client();
        // Eight streams are open, so this one is refused with an answer at once instead of being
        // left to hang.
        const auto refused = http.Get("/api/events");
        ASSERT_TRUE(refused);
        EXPECT_EQ(503, refused->status) << refused->body;
        // The one refused is answered at once, once the others hold their threads.
        const auto deadline = std::chrono::steady_clock::now() + line_limit;
        // The nine waits are sent from nine threads, so which one comes last and is refused is not
        // known; the loop looks for the first that has an answer.
        auto answered = waits.end();
        while (answered == waits.end() && std::chrono::steady_clock::now() < deadline) {
            answered = std::find_if(waits.begin(), waits.end(), [](reader_wait &wait) {
                // Waits up to 10 ms for each, which also paces the loop: a round over nine takes
                // at most about 90 ms.
                return wait.answer.wait_for(10ms) == std::future_status::ready;
            });
        }
        ASSERT_NE(waits.end(), answered) << "no wait was refused";
        const httplib::Result refused_wait = answered->answer.get();
        ASSERT_TRUE(refused_wait);
        EXPECT_EQ(503, refused_wait->status) << refused_wait->body;
        EXPECT_NE(std::string::npos, refused_wait->body.find("already 8 waits open")) << refused_wait->body;
        // Its answer has been taken, and a second get on the same future would be an error. Taking
        // it out leaves the eight that are still open for the loop at the end.
        waits.erase(answered);
        const auto reader = http.Get("/api/readers/0");
        ASSERT_TRUE(reader);
        EXPECT_EQ(200, reader->status) << "the streams and waits leave threads for other requests";
        // Ends well within the waits' minute.
        EXPECT_EQ(0, by_signal ? sim.run.stop(run_limit) : sim.run.quit(run_limit));
        for (auto &stream : readers) {
            // Joined without setting stop, so the threads end only if the simulator closed their
            // streams.
            if (stream->thread.joinable()) stream->thread.join();
        }
        for (auto &wait : waits) {
            // An open wait is not simply cut off: it gets a proper answer with its reason, well
            // before its 60 s are over.
            const httplib::Result ended = wait.answer.get();
            ASSERT_TRUE(ended);
            EXPECT_EQ(503, ended->status) << ended->body;
            EXPECT_NE(std::string::npos, ended->body.find("the simulator is ending")) << ended->body;
        }
    }
}

TEST(HttpApi, CommandLineErrors) {
    struct error_case {
        const char *name;
        std::vector<std::string> arguments;
        environment_list environment;
        int status;
        const char *error_has;
    };
    const error_case cases[] = {
        {"address without a port", {"--http", "127.0.0.1"}, {}, usage_status, "is not ADDRESS:PORT"},
        {"port out of range",
         {"--http", "127.0.0.1:65536"},
         {},
         usage_status,
         "port must be from 0 to 65535"},
        {"port not a number", {"--http", "127.0.0.1:http"}, {}, usage_status, "port must be from 0 to 65535"},
        {"name that does not resolve",
         {"--http", "no-such-host.invalid:8080"},
         {},
         usage_status,
         "cannot resolve 'no-such-host.invalid' to an IPv4 address"},
        {"IPv6 without brackets", {"--http", "::1:8080"}, {}, usage_status, "is not an IPv4 address"},
        {"every address without a token",
         {"--http", "0.0.0.0:0"},
         {},
         usage_status,
         "is not a loopback address"},
        {"empty token", {"--http", "127.0.0.1:0", "--http-token", ""}, {}, usage_status, "must not be empty"},
        {"token without --http", {"--http-token", "abc"}, {}, usage_status, "--http"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Uses sim_run directly, as start_sim would expect a line with the HTTP port that these
        // runs never print.
        sim_run sim;
        sim_options options = sim_arguments_only(c.arguments);
        options.environment = c.environment;
        // Succeeds even though the simulator then refuses its arguments; the refusal shows only in
        // the exit status below.
        ASSERT_TRUE(sim.start(options));
        EXPECT_EQ(c.status, sim.wait(run_limit));
        const std::string err = sim.err();
        // rfind with position 0 looks only at the beginning, so the error must start with the
        // program's name.
        EXPECT_EQ(0u, err.rfind("zelktcp-sim: ", 0)) << err;
        // Exactly one line: neither a usage text nor a second error may follow.
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        EXPECT_NE(std::string::npos, err.find(c.error_has)) << err;
    }
}

TEST(HttpApi, NamedAddressIsServedUnderItsName) {
    http_sim sim;
    // The name is given in place of the address, and start_sim checks that the printed line keeps
    // it.
    ASSERT_NO_FATAL_FAILURE(start_sim(sim, {}, {}, "localhost"));
    httplib::Client http = sim.client();
    const std::string page_origin = "http://localhost:" + std::to_string(sim.run.http_port);
    const auto change =
        http.Post("/api/readers/0/busy", origin_header(page_origin), R"({"busy": true})", json_type);
    ASSERT_TRUE(change);
    EXPECT_EQ(200, change->status) << "the page opened under the name is the server's own: " << change->body;
    EXPECT_EQ(0, sim.run.quit(run_limit));
}

// The second simulator's reader port is the first's too: its HTTP port, checked before any reader listens,
// is the one error.
TEST(HttpApi, PortInUseIsAnErrorBeforeAnyReaderListens) {
    http_sim first;
    ASSERT_NO_FATAL_FAILURE(start_sim(first));
    sim_run second;
    sim_options options;
    // Takes both ports of the first simulator, so either could be the one that fails. Which error
    // comes out shows what was tried first.
    options.readers = {{0, first.run.port(), ""}};
    options.http = "127.0.0.1:" + std::to_string(first.run.http_port);
    options.arguments = {"--no-console"};
    options.console = false;
    // Empty because this run ends before it serves, so there is no line to wait for.
    options.serving = "";
    ASSERT_TRUE(second.start(options));
    // Status 1 and not the 2 of a usage error: the command line is valid, only the port is taken.
    EXPECT_EQ(1, second.wait(run_limit));
    const std::string err = second.err();
    const std::string http_error =
        "zelktcp-sim: --http: cannot listen on 127.0.0.1:" + std::to_string(first.run.http_port) +
        ": Address already in use\n";
    // Only the end is compared, so other lines may stand before the error.
    EXPECT_TRUE(err.ends_with(http_error)) << err;
    // The first and the last place of "in use" are the same only when it occurs once; an error for
    // the reader's port would add a second.
    EXPECT_EQ(err.find("in use"), err.rfind("in use")) << "the reader's port was never tried:\n" << err;
    EXPECT_EQ("", second.out());
    // The first simulator still ends in order, so the failed start of the second did not disturb
    // it.
    EXPECT_EQ(0, first.run.quit(run_limit));
}

} // namespace

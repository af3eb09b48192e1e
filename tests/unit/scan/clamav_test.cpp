// The ClamAV member: the reading of INSTREAM answers, and the dialogue
// against a scripted daemon on TCP and on a UNIX socket (the exact bytes
// sent, a daemon that closes or answers early, one that never answers).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "http_peers.h"
#include "log_capture.h"
#include "net/filebuf.h"
#include "scan/clamav.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Only "stream: OK" exactly is clean; "stream: <name> FOUND" with a non-empty name is a virus, and
// any other line, an empty one, or none at all (nullopt, the daemon closed) is a failed check.
// Control bytes in a name become '_', so "Bad\x01Name" is reported as "Bad_Name".
TEST(ClamAV, AnswerLines) {
    struct Case {
        const char* name;
        std::optional<std::string> line;
        ScanVerdict verdict;
        std::string virus;
    } cases[] = {
        {"clean", "stream: OK", ScanVerdict::Clean, ""},
        {"a virus", "stream: Velo.Test.Marker.UNOFFICIAL FOUND", ScanVerdict::Virus, "Velo.Test.Marker.UNOFFICIAL"},
        {"the official test signature", "stream: Eicar-Test-Signature FOUND", ScanVerdict::Virus,
         "Eicar-Test-Signature"},
        {"over the stream limit", "INSTREAM size limit exceeded. ERROR", ScanVerdict::Failed, ""},
        {"an old daemon", "UNKNOWN COMMAND", ScanVerdict::Failed, ""},
        {"closed without a line", std::nullopt, ScanVerdict::Failed, ""},
        {"empty line", "", ScanVerdict::Failed, ""},
        {"clean with more text", "stream: OK please", ScanVerdict::Failed, ""},
        {"a scan error naming FOUND", "stream: lstat() failed: No such file. ERROR", ScanVerdict::Failed, ""},
        {"FOUND without a name", "stream:  FOUND", ScanVerdict::Failed, ""},
        {"another stream's name", "file: OK", ScanVerdict::Failed, ""},
        {"control bytes in the name", std::string("stream: Bad\x01Name FOUND"), ScanVerdict::Virus, "Bad_Name"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ScanResult r = clamav_answer_parse(t.line);
        EXPECT_EQ(r.verdict, t.verdict);
        EXPECT_EQ(r.virus, t.virus);
    }
    // A long name is cut.
    ScanResult long_name = clamav_answer_parse("stream: " + std::string(1000, 'A') + " FOUND");
    EXPECT_EQ(long_name.verdict, ScanVerdict::Virus);
    EXPECT_EQ(long_name.virus.size(), VIRUS_NAME_MAX);
}

// What the scripted daemon does once it has read the command.
enum class Script {
    Answer,       // reads the whole stream, then answers
    AnswerEarly,  // answers after the first chunk and closes
    Silent,       // reads the whole stream and says nothing
};

// A scripted daemon speaking INSTREAM: records the command and the stream
// it was sent (reassembled from the chunks) and answers `answer`.
class FakeClamd {
public:
    FakeClamd(Script script, std::string answer, const std::string& path = "")
        : script_(script), answer_(std::move(answer)) {
        // The handler captures this, so origin_ is declared last and destroyed first, before the
        // fields serve() writes to.
        auto handler = [this](vtest::ScriptedOrigin&, vtest::Conn& conn, int) { serve(conn); };
        if (path.empty())
            origin_ = std::make_unique<vtest::ScriptedOrigin>(handler);
        else
            origin_ = std::make_unique<vtest::ScriptedOrigin>(handler, path);
    }
    int port() const { return origin_->port(); }
    std::string command() const {
        std::lock_guard<std::mutex> g(lock_);
        return command_;
    }
    std::string stream() const {
        std::lock_guard<std::mutex> g(lock_);
        return stream_;
    }
    bool terminated() const {
        std::lock_guard<std::mutex> g(lock_);
        return terminated_;
    }

private:
    void serve(vtest::Conn& conn) {
        // "nINSTREAM\n" is exactly ten bytes, so the command is read whole and stored as is.
        std::string command = conn.read_exact(10, 5s);
        {
            std::lock_guard<std::mutex> g(lock_);
            command_ = command;
        }
        // Each chunk is a four-byte length in network byte order followed by that many bytes; a
        // length of 1000 arrives as 00 00 03 e8. A zero length is the terminator, and the loop
        // gives up after 10000 chunks.
        for (int chunks = 0; chunks < 10000; chunks++) {
            std::string prefix = conn.read_exact(4, 5s);
            // A short prefix means the member closed or stalled mid-stream; the handler then
            // returns without answering.
            if (prefix.size() != 4) return;
            uint32_t length;
            std::memcpy(&length, prefix.data(), 4);
            length = ntohl(length);
            if (length == 0) {
                std::lock_guard<std::mutex> g(lock_);
                terminated_ = true;
                break;
            }
            std::string data = conn.read_exact(length, 5s);
            {
                std::lock_guard<std::mutex> g(lock_);
                stream_ += data;
            }
            // AnswerEarly answers after one chunk and closes while the member may still be sending
            // the rest.
            if (script_ == Script::AnswerEarly) break;
        }
        if (script_ == Script::Silent) {
            // Silent keeps the connection open and reads for up to ten seconds, so the member has
            // to give up on its own deadline.
            conn.read_to_close(10s);
            return;
        }
        conn.send(answer_);
        conn.close();
    }

    Script script_;
    std::string answer_;
    mutable std::mutex lock_;
    std::string command_, stream_;
    bool terminated_ = false;
    std::unique_ptr<vtest::ScriptedOrigin> origin_;
};

class ClamAVScan : public vtest::LogCaptureTest {};

TEST_F(ClamAVScan, TheStreamGoesInChunksWithATerminatorOnOneConnection) {
    struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {{"empty body", 0}, {"one chunk", 1000}, {"a full chunk", CLAMAV_CHUNK}, {"several chunks", 200000}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        FakeClamd daemon(Script::Answer, "stream: OK\n");
        const std::string body = vtest::random_bytes(t.size, 3);
        Filebuf buffer;
        // The empty case adds nothing, so the daemon must see only the zero-length terminator and
        // store an empty stream.
        if (!body.empty()) {
            ASSERT_TRUE(buffer.Add(body));
        }
        ScanResult r = clamav_scan("127.0.0.1", daemon.port(), buffer, 5);
        EXPECT_EQ(r.verdict, ScanVerdict::Clean) << log_text();
        EXPECT_EQ(daemon.command(), "nINSTREAM\n");
        // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing up to 200000 random
        // bytes.
        EXPECT_TRUE(daemon.stream() == body);
        EXPECT_TRUE(daemon.terminated());
    }
}

TEST_F(ClamAVScan, AUnixSocketCarriesTheWholeDialogue) {
    vtest::TempDir dir;
    const std::string path = dir.file("clamd.sock");
    FakeClamd daemon(Script::Answer, "stream: Velo.Test.Marker.UNOFFICIAL FOUND\n", path);
    Filebuf buffer;
    ASSERT_TRUE(buffer.Add("VELOSTRIM-TEST-VIRUS-MARKER"));
    // The socket path is passed where the host goes, with port 0, and the whole dialogue runs over
    // it.
    ScanResult r = clamav_scan(path, 0, buffer, 5);
    EXPECT_EQ(r.verdict, ScanVerdict::Virus) << log_text();
    EXPECT_EQ(r.virus, "Velo.Test.Marker.UNOFFICIAL");
    EXPECT_EQ(daemon.stream(), "VELOSTRIM-TEST-VIRUS-MARKER");
    EXPECT_TRUE(logged("ClamAV: detected Velo.Test.Marker.UNOFFICIAL virus")) << log_text();
}

TEST_F(ClamAVScan, NoDefiniteAnswerIsAFailedCheck) {
    // Larger than both socket buffers can hold: the early answer comes while
    // the sender is still busy.
    const std::string big(24 << 20, 'x');
    struct Case {
        const char* name;
        Script script;
        std::string answer;
        std::string line;
    } cases[] = {
        {"over the size limit", Script::AnswerEarly, "INSTREAM size limit exceeded. ERROR\n", "size limit exceeded"},
        // Clean counts only when the daemon took every byte.
        {"clean before the end", Script::AnswerEarly, "stream: OK\n", "failed to check"},
        {"unknown command", Script::Answer, "UNKNOWN COMMAND\n", "UNKNOWN COMMAND"},
        {"closed without an answer", Script::Answer, "", "Socket Read Permissions"},
        {"never answers", Script::Silent, "", "Socket Read Permissions"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        clear_log();
        FakeClamd daemon(t.script, t.answer);
        Filebuf buffer;
        ASSERT_TRUE(buffer.Add(big));
        // The time limit of 1 bounds the never-answers case; every case must log both the general
        // failure line and its own specific line, which for "clean before the end" is that same
        // failure line.
        ScanResult r = clamav_scan("127.0.0.1", daemon.port(), buffer, 1);
        EXPECT_EQ(r.verdict, ScanVerdict::Failed);
        EXPECT_TRUE(logged("ClamAV: failed to check file for viruses")) << log_text();
        EXPECT_TRUE(logged(t.line)) << log_text();
    }
}

TEST_F(ClamAVScan, AnAbsentDaemonIsNamedInTheLog) {
    Filebuf buffer;
    ASSERT_TRUE(buffer.Add("body"));
    // The log must name host and port for the TCP attempt and the missing socket path for the UNIX
    // one, and the general failure line is checked once at the end.
    const int port = vtest::free_port();
    EXPECT_EQ(clamav_scan("127.0.0.1", port, buffer, 2).verdict, ScanVerdict::Failed);
    EXPECT_TRUE(logged("ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:" + std::to_string(port)))
        << log_text();
    vtest::TempDir dir;
    EXPECT_EQ(clamav_scan(dir.file("none.sock"), 0, buffer, 2).verdict, ScanVerdict::Failed);
    EXPECT_TRUE(logged("ClamAV: Please Verify that ClamAV is listening on " + dir.file("none.sock"))) << log_text();
    EXPECT_TRUE(logged("ClamAV: failed to check file for viruses")) << log_text();
}

}  // namespace

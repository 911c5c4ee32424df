// A deployment's file as the root supervisor reads it: a regular file of
// a real file system within its bound, and one reason for anything else,
// without ever waiting or reading past the bound; the flag file watched as
// it rotates. And the addresses an operator gives, by the rules the start
// and --check-args share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "deployment_files/files.h"
#include "server/supervisor/addresses.h"
#include "server/supervisor/flag_watch.h"

namespace {

class DeploymentFile : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/deployment-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& bytes) {
        const std::string path = at(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

TEST_F(DeploymentFile, ARegularFileWithinItsBoundIsReadWholeThroughLinks) {
    const std::string flag = file("flag", "flag{x}\n");
    // As a mounted secret: flag -> ..data/flag, ..data -> a dated directory.
    std::filesystem::create_directory(at("..2027_01_01"));
    file("..2027_01_01/flag", "flag{mounted}\n");
    std::filesystem::create_directory_symlink("..2027_01_01", at("..data"));
    std::filesystem::create_symlink("..data/flag", at("mounted"));
    for (const auto& [path, bytes] :
         {std::pair{flag, "flag{x}\n"}, std::pair{at("mounted"), "flag{mounted}\n"}}) {
        const deployment::Read read = deployment::read_file(path, 8 + 6);
        EXPECT_EQ(read.problem, "") << path;
        EXPECT_EQ(read.bytes.view(), bytes) << path;
    }
    EXPECT_EQ(deployment::read_file(file("exact", "1234"), 4).bytes.view(), "1234");
}

TEST_F(DeploymentFile, AnythingElseIsOneReasonAndNoBytes) {
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("loop", at("loop"));
    // (name, path, bound, the reason)
    const struct {
        const char* name;
        std::string path;
        std::size_t most;
        std::string reason;
    } cases[] = {
        {"a directory", dir_, 100, "it is a directory, not a regular file"},
        {"a FIFO, never waited on", at("fifo"), 100, "it is a FIFO, not a regular file"},
        {"/dev/zero, never read", "/dev/zero", 100, "it is a character device, not a regular file"},
        {"one byte past the bound", file("long", "12345"), 4, "it is larger than 4 bytes"},
        {"a loop of links", at("loop"), 100,
         "too many levels of symbolic links (a loop of links?)"},
        {"a file of /proc", "/proc/self/environ", 100000,
         "it is a file of /proc or /sys, not of the deployment"},
        {"a file that is not there", at("absent"), 100, "No such file or directory"},
    };
    for (const auto& each : cases) {
        const deployment::Read read = deployment::read_file(each.path, each.most);
        EXPECT_EQ(read.problem, each.reason) << each.name;
        EXPECT_EQ(read.bytes.view(), "") << each.name;
    }
}

// Each rule as one form: why it refuses `text`, or empty when it takes it.
std::string refusal(const std::string& rule, const std::string& text) {
    std::string why;
    if (rule == "address") return server::parse_address(text, why) ? "" : why;
    if (rule == "endpoint") return server::parse_endpoint(text, why) ? "" : why;
    if (rule == "probe") return server::parse_probe_endpoint(text, why) ? "" : why;
    return server::public_address_problem(text);
}

// The flag file looked at second after second, as rotations change it: each
// new flag and each new refusal found once, and the flag served put back
// after a refusal found as the refusal's end.
TEST_F(DeploymentFile, TheFlagWatchFindsEachChangeOnce) {
    using Found = server::FlagWatch::Look::Found;
    const std::string path = file("flag", "flag{a}\n");
    server::FlagWatch watch(path, "flag{a}\n");
    // (what the file holds before the look, what the look finds)
    const std::pair<const char*, Found> looks[] = {
        {"flag{a}\n", Found::same},
        {"", Found::refused},
        {"", Found::same},
        {"two\nlines\n", Found::refused},
        {"flag{a}\n", Found::restored},
        {"flag{a}\n", Found::same},
        {"", Found::refused},
        {"flag{b}\n", Found::changed},
        {"flag{b}\n", Found::same},
    };
    for (const auto& [bytes, found] : looks) {
        file("flag", bytes);
        const server::FlagWatch::Look look = watch.look();
        EXPECT_EQ(look.found, found) << "with " << bytes;
        if (look.found == Found::changed) watch.serve(look.bytes);
    }
    EXPECT_EQ(watch.generation(), 1u);
}

TEST(Addresses, EachRuleTakesWhatTheStartTakesAndNamesWhatItRefuses) {
    // (rule, text, what its refusal starts with; empty: taken)
    const struct {
        const char* rule;
        const char* text;
        const char* refused;
    } cases[] = {
        {"address", "127.0.0.1", ""},
        {"address", "::", ""},
        {"address", "fe80::1", ""},
        {"address", "0.0.0.0.0", "not an IP address: "},
        {"address", "not-an-ip", "not an IP address: "},
        {"address", "999.1.1.1", "not an IP address: "},
        {"address", "::zz", "not an IP address: "},
        {"address", "", "not an IP address: "},
        {"endpoint", "127.0.0.1:9100", ""},
        {"endpoint", "[::1]:9100", ""},
        {"endpoint", "0.0.0.0:65535", ""},
        {"endpoint", "garbage", "not ADDRESS:PORT: "},
        {"endpoint", "127.0.0.1:0", "not ADDRESS:PORT: "},
        {"endpoint", "127.0.0.1:65536", "not ADDRESS:PORT: "},
        {"endpoint", "127.0.0.1:", "not ADDRESS:PORT: "},
        {"endpoint", "[::1]", "not ADDRESS:PORT: "},
        {"endpoint", "localhost:80", "not ADDRESS:PORT: "},
        {"endpoint", "127.0.0.1:+80", "not ADDRESS:PORT: "},
        {"probe", "127.0.0.1:1338", ""},
        {"probe", "127.8.0.1:1338", ""},
        {"probe", "[::1]:1338", ""},
        {"probe", "0.0.0.0:1338", "--probe-bind must be a loopback address: "},
        {"probe", "10.0.0.1:1338", "--probe-bind must be a loopback address: "},
        {"probe", "[::]:1338", "--probe-bind must be a loopback address: "},
        {"probe", "garbage", "not ADDRESS:PORT: "},
        {"public", "challs.example.org:31337", ""},
        {"public", "[2001:db8::1]:31337", ""},
        {"public", "challs.example.org", "not HOST:PORT (a name, an IPv4 address or [IPv6]): "},
        {"public", "a_b:1", "not HOST:PORT (a name, an IPv4 address or [IPv6]): "},
        {"public", "[::1:1", "not HOST:PORT (a name, an IPv4 address or [IPv6]): "},
        {"public", "x:0", "not HOST:PORT (a name, an IPv4 address or [IPv6]): "},
    };
    for (const auto& each : cases) {
        const std::string expected = *each.refused ? std::string(each.refused) + each.text : "";
        EXPECT_EQ(refusal(each.rule, each.text), expected) << each.rule << " " << each.text;
    }
}

}  // namespace

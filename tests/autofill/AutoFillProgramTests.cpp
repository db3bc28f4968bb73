/*
 * Tests the request codec directly, then the built provider program as a real child process. The
 * codec tests feed JSON text to parse and compare either the request or the fault, and read
 * encoded answers back. The process tests go through run, which pipes a request to a new child,
 * collects its standard output until the child lets go of it, and returns that with its standard
 * error and wait status. The last test also shares the identity store's file with the child, so
 * what the child changes there is visible to the test afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <variant>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/AutoFillRequestCodec.hpp"
#include "Tessaly/autofill/CredentialIdentityStore.hpp"
#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "autofill/AutoFillTestEntries.hpp"
#include "storage/StorageTestSupport.hpp"

namespace tessaly {
namespace {

using namespace tessaly::testing;
namespace Codec = AutoFillRequestCodec;
using nlohmann::json;

// ---- The wire

TEST(AutoFillRequestCodec, ParsesTheEntryPoints) {
    using EntryPoint = Codec::Request::EntryPoint;
    using Fault = Codec::Fault;
    // A row expects either an entry point or a fault, and the alternative held decides which
    // branch of the loop checks it. New rows belong at the end, because the checks after the loop
    // pick cases[2] and cases[3] by position.
    struct Case {
        std::string text;
        std::variant<EntryPoint, Fault> expected;
    } cases[] = {
        {R"({"entryPoint":"prepareInterfaceForExtensionConfiguration"})", EntryPoint::prepareInterfaceForExtensionConfiguration},
        {R"({"entryPoint":"prepareCredentialList","serviceIdentifiers":[{"identifier":"https://a.example","type":"URL"}]})",
         EntryPoint::prepareCredentialList},
        {R"({"entryPoint":"provideCredentialWithoutUserInteractionForIdentity","identity":{"type":"password",
            "serviceIdentifier":{"identifier":"example.com","type":"domain"},"user":"bob","recordIdentifier":"x"}})",
         EntryPoint::provideCredentialWithoutUserInteractionForIdentity},
        {R"({"entryPoint":"prepareInterfaceForPasskeyRegistration","request":{"type":"passkey","credentialIdentity":{
            "type":"passkey","serviceIdentifier":{"identifier":"webauthn.io","type":"domain"},"user":"alice",
            "userHandle":"AQI","credentialID":"-_8"},"clientDataHash":"AAAA","supportedAlgorithms":[-7,-257]}})",
         EntryPoint::prepareInterfaceForPasskeyRegistration},
        {R"({"entryPoint":"nothing"})", Fault::unknownEntryPoint},
        {R"({"entryPoint":42})", Fault::malformed},
        {R"({"other":1})", Fault::malformed},
        {R"({"entryPoint":"prepareCredentialList","serviceIdentifiers":[{"identifier":"a","type":"ftp"}]})", Fault::malformed},
        {R"({"entryPoint":"prepareCredentialList","serviceIdentifiers":{"identifier":"a"}})", Fault::malformed},
        {R"({"entryPoint":"prepareInterfaceToProvideCredentialForRequest","request":{"type":"passkey",
            "credentialIdentity":{"type":"passkey","serviceIdentifier":{"identifier":"a"},"credentialID":"%%"}}})",
         Fault::malformed},
        {R"({"entryPoint":"prepareInterfaceForPasskeyRegistration","request":{"type":"passkey","credentialIdentity":{
            "type":"passkey","serviceIdentifier":{"identifier":"a"}},"supportedAlgorithms":["-7"]}})", Fault::malformed},
        {"[1,2]", Fault::notAnObject},
        {"{", Fault::notJSON},
        {"", Fault::notJSON},
    };
    for (const auto& c : cases) {
        auto parsed = Codec::parse(c.text);
        if (auto* entryPoint = std::get_if<EntryPoint>(&c.expected)) {
            auto* request = std::get_if<Codec::Request>(&parsed);
            // ASSERT stops the test here, since the next line dereferences the pointer, which
            // get_if leaves null when parse gave a fault.
            ASSERT_TRUE(request) << c.text;
            EXPECT_EQ(request->entryPoint, *entryPoint) << c.text;
        } else {
            auto* fault = std::get_if<Fault>(&parsed);
            ASSERT_TRUE(fault) << c.text;
            EXPECT_EQ(*fault, std::get<Fault>(c.expected)) << c.text;
        }
    }
    auto registration = std::get<Codec::Request>(Codec::parse(cases[3].text));
    // The binary members are unpadded base64url. "AQI" is the bits 000000 010000 001000, which
    // give the bytes 1 and 2 with two spare zero bits.
    EXPECT_EQ(registration.request.identity.userHandle, (Bytes{1, 2}));
    // "-_8" uses both characters in which base64url differs from plain base64: 62, 63 and 60 give
    // the bytes 0xfb and 0xff.
    EXPECT_EQ(registration.request.identity.credentialID, (Bytes{0xfb, 0xff}));
    EXPECT_EQ(registration.request.supportedAlgorithms, (std::vector<std::int64_t>{-7, -257}));
    EXPECT_TRUE(registration.isInteractive());
    EXPECT_FALSE(std::get<Codec::Request>(Codec::parse(cases[2].text)).isInteractive());
}

TEST(AutoFillRequestCodec, EncodesAnswers) {
    EXPECT_EQ(std::string(Codec::encode(AutoFillCancelCode::credentialIdentityNotFound).view()), R"({"cancel":101})");
    // The values hold a quote, a backslash, a control character, a newline and a non-ASCII letter.
    // The checks parse the answer again, so they hold whichever valid escape the encoder picks,
    // while a raw control character would make the parse throw.
    auto password = Codec::encode(AutoFillPasswordCredential{SecureString("b\"o\\b"), SecureString("p\x01w\n\u00e9")});
    EXPECT_EQ(json::parse(password.view())["password"]["password"], "p\x01w\n\u00e9");
    EXPECT_EQ(json::parse(password.view())["password"]["user"], "b\"o\\b");
    // The third member is the signature; its bytes are the ones whose encoding needs both "-" and
    // "_".
    auto assertion = Codec::encode(AutoFillPasskeyAssertionCredential{{1}, "rp", {0xfb, 0xff}, {2}, {3}, {4}});
    EXPECT_EQ(json::parse(assertion.view())["passkeyAssertion"]["signature"], "-_8");
}

// ---- The program as a process

struct Outcome {
    std::string answer;
    std::string errors;  // what it wrote on standard error
    // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS. If the wait fails it
    // stays -1, which does not count as a normal exit.
    int status = -1;
};

class AutoFillProgramTest : public StorageTest {
protected:
    // Starts the program with the request on its standard input; stdin stays open until
    // the answer came (a caller may keep it open).
    Outcome run(const std::string& input, std::vector<std::string> arguments = {}, bool terminate = false,
               bool closeInput = false) {
        // With O_CLOEXEC the child keeps only the copies dup2 makes on its standard streams. Were
        // the write end of its own input to survive execv, it would never see that input end.
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // The child starts with SIGTERM held until the program has its handlers, so the
        // termination below always finds them.
        sigset_t blocked, previous;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        // Blocked before fork, so there is no moment at which the child runs with SIGTERM open;
        // both the mask and a pending signal survive execv.
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        const fs::path errorFile = root / "stderr.txt";
        pid_t child = ::fork();
        // Only the parent goes back to its old mask. The child keeps the signal blocked.
        if (child != 0) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (child == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            // Standard error goes to a file, which leaves the parent a single pipe to drain.
            // O_TRUNC matters because a test may call run many times with the same path.
            int errors = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (errors >= 0) ::dup2(errors, STDERR_FILENO);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            // execv takes pointers to non-const characters but does not change the strings; the
            // list has to end with a null pointer.
            std::vector<char*> argv{const_cast<char*>(CALVENTO_AUTOFILL_BINARY)};
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::signal(SIGPIPE, SIG_IGN);
        // The program may stop reading before the whole text is through, as it may with a request
        // above the cap. With SIGPIPE ignored the write then returns an error instead of killing
        // the test, and the result is not needed.
        [[maybe_unused]] auto written = ::write(in[1], input.data(), input.size());
        // Needed for input that is incomplete or empty: the program would otherwise wait for the
        // rest while the loop below waits for its answer.
        if (closeInput) ::close(in[1]);
        if (terminate) ::kill(child, SIGTERM);
        Outcome outcome;
        char buffer[4096];
        // The loop ends when no process holds the write end any more, which is why the parent
        // closed its own copy above. It therefore gathers everything the program wrote, including
        // a second answer if there were one.
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) outcome.answer.append(buffer, static_cast<std::size_t>(n));
        if (!closeInput) ::close(in[1]);
        ::close(out[0]);
        ::waitpid(child, &outcome.status, 0);
        // Read after waitpid, when the child has finished writing.
        outcome.errors = readText(errorFile);
        return outcome;
    }

    // Puts the length in front as four bytes in the machine's byte order, as browsers do for
    // native messaging. The 12 characters of {"cancel":0} get the bytes 0c 00 00 00 on a
    // little-endian machine.
    static std::string framed(const std::string& message) {
        auto length = static_cast<std::uint32_t>(message.size());
        return std::string(reinterpret_cast<const char*>(&length), 4) + message;
    }
};

TEST_F(AutoFillProgramTest, AnswersEveryRequestOnce) {
    const std::string quickFill =
        R"({"entryPoint":"provideCredentialWithoutUserInteractionForIdentity","identity":{"type":"password",)"
        R"("serviceIdentifier":{"identifier":"example.com","type":"domain"},"user":"bob"}})";
    // The refusals name the fault on standard error, never the request's text.
    const std::string secret = "hunter2-secret";
    // The padding alone is as long as the cap, so the whole text exceeds it whatever the cap's
    // value.
    std::string huge = R"({"entryPoint":"prepareInterfaceForExtensionConfiguration","pad":")" + secret +
                       std::string(Codec::maximumRequestSize, 'x') + "\"}";
    // Only the two rows whose input can never become a whole request close it. The others have to
    // be answered while standard input is still open, so a program that waited for its end would
    // hang here.
    struct Case {
        const char* name;
        std::string input;
        std::string answer;
        bool closeInput = false;
        std::string error = "";  // the one line on standard error; none when empty
    } cases[] = {
        {"configuration", R"({"entryPoint":"prepareInterfaceForExtensionConfiguration"})", "{\"cancel\":0}\n"},
        {"quick fill", quickFill, "{\"cancel\":100}\n"},
        {"quick fill, then more input", quickFill + "\n{\"second\": true}", "{\"cancel\":100}\n"},
        {"bad JSON", "{\"entryPoint\": \"" + secret, "{\"cancel\":0}\n", true, "the input ended inside the request"},
        {"no JSON", secret, "{\"cancel\":0}\n", false, "the request is not JSON"},
        {"broken JSON", "{\"entryPoint\": " + secret + "}", "{\"cancel\":0}\n", false, "the request is not JSON"},
        {"nothing", "", "{\"cancel\":0}\n", true, "no request: the input ended before one began"},
        {"not an object", "[\"" + secret + "\"]", "{\"cancel\":0}\n", false, "the request is not a JSON object"},
        {"above the cap", huge, "{\"cancel\":0}\n", false, "the request is larger than the 1 MiB limit"},
        {"unknown entry point", R"({"entryPoint":")" + secret + "\"}", "{\"cancel\":0}\n", false,
         "the request names an unknown entry point"},
        {"malformed member", R"({"entryPoint":"prepareCredentialList","serviceIdentifiers":[{"identifier":")" + secret +
                                 R"(","type":7}]})",
         "{\"cancel\":0}\n", false, "a member of the request is missing or malformed"},
    };
    for (const auto& c : cases) {
        auto outcome = run(c.input, {}, false, c.closeInput);
        EXPECT_EQ(outcome.answer, c.answer) << c.name;
        // A refusal is an answer too, so the exit code is 0 in each row.
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << c.name;
        if (c.error.empty()) continue;
        // Comparing the whole text also rules out any further line on standard error.
        EXPECT_EQ(outcome.errors, "calvento-autofill: request refused: " + c.error + "\n") << c.name;
        EXPECT_EQ(outcome.errors.find(secret), std::string::npos) << c.name;
    }
}

// The extension's origin as first argument selects length-prefixed messages in both directions;
// without it the answers above are plain lines.
TEST_F(AutoFillProgramTest, SpeaksTheBrowsersFraming) {
    const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
    auto outcome = run(framed(R"({"entryPoint":"prepareInterfaceForExtensionConfiguration"})"), {origin});
    EXPECT_EQ(outcome.answer, framed(R"({"cancel":0})"));
    // Read as a little-endian length this is 0x7fffffff, or 2147483647. No message follows and the
    // input stays open, so the refusal has to come from the length alone.
    std::string tooLong = "\xff\xff\xff\x7f";
    auto refused = run(tooLong, {origin});
    EXPECT_EQ(refused.answer, framed(R"({"cancel":0})"));
    EXPECT_EQ(refused.errors, "calvento-autofill: request refused: the request is larger than the 1 MiB limit\n");
    // A frame whose message the browser cut off.
    auto cut = run(framed(R"({"entryPoint":"prepareInterfaceForExtensionConfiguration"})").substr(0, 20), {origin},
                   false, true);
    // The 20 bytes were the length, which announces 58, and only 16 bytes of message.
    EXPECT_EQ(cut.answer, framed(R"({"cancel":0})"));
    EXPECT_EQ(cut.errors, "calvento-autofill: request refused: the input ended inside the request\n");
}

TEST_F(AutoFillProgramTest, TerminationAnswersUserCancelled) {
    // The signal is sent right after the request is written, possibly before execv, and stays
    // pending until the program unblocks it.
    auto outcome = run(R"({"entryPoint":"prepareCredentialList","serviceIdentifiers":[]})", {}, true);
    EXPECT_EQ(outcome.answer, "{\"cancel\":1}\n") << outcome.status;
}

TEST_F(AutoFillProgramTest, AStaleIdentityLeavesTheStoreBeforeTheProcessEnds) {
    // A damaged store is taken as empty and rewritten; an identity of a database the list
    // no longer holds is removed before the program ends.
    const Uuid gone = Uuid::random();
    SystemCredentialIdentityStore store;
    // The random id belongs to no database in the program's list, which makes this identity the
    // stale one.
    CredentialIdentityUpdater::replaceDatabaseIdentities({passwordEntry("Mail", "bob", "https://mail.example.com")},
                                                         gone, store);
    ASSERT_EQ(store.existingIdentities().size(), 1u);
    // Copied out because the store is emptied below, while the second run still sends the same
    // request.
    const std::string record = *store.existingIdentities()[0].recordIdentifier;
    const std::string request =
        R"({"entryPoint":"provideCredentialWithoutUserInteractionForIdentity","identity":{"type":"password",)"
        R"("serviceIdentifier":{"identifier":"example.com","type":"domain"},"user":"bob","recordIdentifier":")" +
        record + "\"}}";
    EXPECT_EQ(run(request).answer, "{\"cancel\":100}\n");
    // The removal happened in the child process, so this also shows that the store object sees
    // changes made to the file by others.
    EXPECT_TRUE(store.existingIdentities().empty());

    writeFile(store.file(), "{damaged");
    EXPECT_EQ(run(request).answer, "{\"cancel\":100}\n");
    // The rewritten file must match the encoding of an empty store exactly, not merely load as
    // one.
    EXPECT_EQ(readText(store.file()), SystemCredentialIdentityStore::encode({}));
}

}  // namespace
}  // namespace tessaly

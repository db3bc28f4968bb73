/*
 * Runs one FTP control connection: it sends a command, reads the reply, and opens a separate data
 * connection for each transfer. open() connects, login() must come next because it reads the
 * greeting, and quit() ends the session. Replies carry no mark of the command they answer, so each
 * must be read before the next command is sent, even where its content is ignored. Transfers add a
 * second, final reply after the data. Unexpected codes become FTPClientError; an empty optional
 * means that something is absent or not supported.
 */
#include "Tessaly/cloud/ftp/FTPSession.hpp"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/platform/URIGrammar.hpp"

namespace tessaly {

namespace {

constexpr std::size_t uploadChunk = 65536;

using uri::isDigit;

// The line without its first four characters (the code and the separator).
std::string afterCode(const std::string& line) {
    // Steps over one whole character after the code rather than one byte, so that an odd
    // multi-byte separator is not cut in half.
    if (line.size() <= 3) return {};
    std::size_t next = unicode::scalarAt(line, 3).second;
    return line.substr(std::min(next, line.size()));
}

bool isOneOf(int code, std::initializer_list<int> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Large transfers land in fresh memory whose page faults cost more than the copying; huge
// pages make them 512 times fewer. Only a hint: nothing changes where it is not honoured.
void adviseHugePages(std::uint8_t* data, std::size_t size) {
    // The start is rounded up and the end down to 2 MiB, so that only whole huge pages inside the
    // buffer are named. A buffer of 6 MiB starting at 3 MiB is advised from 4 to 8 MiB; one that
    // holds no whole page gets no call.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

FTPSession::FTPSession(std::string host, std::unique_ptr<FTPByteStream> control, FTPClient client)
    : host_(std::move(host)), control_(std::move(control)), client_(std::move(client)) {}

std::unique_ptr<FTPSession> FTPSession::open(const FTPClient& client, const std::string& host, std::uint16_t port) {
    // Only connects; the greeting is left for login() to read.
    auto control = client.connector(host, port, client.timeout, client.cancellation);
    // Data connections go to the address this connection reached, never to a fresh lookup.
    std::string peer = control->peerHost();
    // The peer's address is taken before the stream is moved into the session. If it is empty, the
    // host name has to serve for data connections too.
    return std::make_unique<FTPSession>(peer.empty() ? host : peer, std::move(control), client);
}

void FTPSession::close() noexcept {
    if (control_) control_->close();
}

void FTPSession::quit() noexcept {
    try {
        command("QUIT");
    } catch (...) {
        // The operation is complete; a server that drops QUIT changes nothing.
    }
    // Runs whether or not QUIT was answered.
    close();
}

// MARK: Lines and replies

std::string FTPSession::readLine() {
    // Unread bytes start at consumed_, and the first scanned_ of them are known to hold no LF. If
    // 10 bytes are waiting and 5 more arrive, the search resumes at byte 10, so a line arriving in
    // small pieces is not searched again from its start.
    for (;;) {
        auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_);
        auto lf = std::find(begin + static_cast<std::ptrdiff_t>(scanned_), buffer_.end(), '\n');
        if (lf != buffer_.end()) {
            std::string_view line(reinterpret_cast<const char*>(&*begin), static_cast<std::size_t>(lf - begin));
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            // The line is a view into buffer_, so it has to be copied out before the buffer is
            // cleared or shifted below.
            std::string decoded = decodeUTF8OrLatin1(line);
            consumed_ += static_cast<std::size_t>(lf - begin) + 1;
            scanned_ = 0;
            if (consumed_ == buffer_.size()) {
                buffer_.clear();
                consumed_ = 0;
            } else if (consumed_ > buffer_.size() / 2) {
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
                consumed_ = 0;
            }
            return decoded;
        }
        std::size_t pending = buffer_.size() - consumed_;
        // Checked before receiving more, so a line without an end can pass the limit by at most
        // one received piece.
        if (pending >= ftpMaxLineBytes) {
            std::string_view head(reinterpret_cast<const char*>(buffer_.data() + consumed_), 80);
            throw FTPClientError::malformedReply(decodeUTF8OrLatin1(head));
        }
        auto piece = control_->receive();
        // The stream has ended. An unfinished line still in the buffer is given up with it.
        if (!piece) throw FTPClientError::connectionClosed();
        scanned_ = pending;
        buffer_.insert(buffer_.end(), piece->begin(), piece->end());
    }
}

// A hyphen after the code opens a reply of several lines, which ends at a line with the same code
// followed by a space, or the code alone. "211-Features", " MDTM", "211 End" is stored as
// "Features", " MDTM", "End".
FTPReply FTPSession::readReply() {
    std::string line = readLine();
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2])) {
        throw FTPClientError::malformedReply(line);
    }
    std::string code = line.substr(0, 3);
    FTPReply reply;
    reply.code = std::stoi(code);
    if (reply.code < 100 || reply.code > 599) throw FTPClientError::malformedReply(line);
    reply.lines.push_back(afterCode(line));
    if (line.size() < 4 || line[3] != '-') return reply;

    std::size_t total = line.size();
    for (;;) {
        std::string next = readLine();
        // Each line is limited by readLine, but their number is not; this total keeps a reply that
        // never ends from filling memory.
        total += next.size() + 1;
        if (total > client_.limits.replyBytes) {
            throw FTPClientError::malformedReply("reply " + code + " is longer than " +
                                                 std::to_string(client_.limits.replyBytes) + " bytes");
        }
        if (next == code || (next.size() > 3 && next.compare(0, 3, code) == 0 && next[3] == ' ')) {
            reply.lines.push_back(afterCode(next));
            return reply;
        }
        // Lines in between are stored whole, even if they begin with digits; facts() relies on
        // this when it reads them.
        reply.lines.push_back(std::move(next));
    }
}

FTPReply FTPSession::command(std::string_view verb, std::optional<std::string_view> argument) {
    // CR LF ends a command, so a line break inside a path would make the server read the rest as a
    // further command. The length is given because the literal begins with a NUL.
    if (argument && argument->find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
        throw FTPClientError::illegalArgument();
    }
    // The line may hold the password: it lives in a buffer that is wiped after sending.
    SecureBytes line;
    // The exact length, so that the line never outgrows its buffer and moves: "PASS" with a
    // three-letter password needs 4 + (3 + 1) + 2 = 10 bytes.
    line.reserve(verb.size() + (argument ? argument->size() + 1 : 0) + 2);
    line.insert(line.end(), verb.begin(), verb.end());
    if (argument) {
        line.push_back(' ');
        line.insert(line.end(), argument->begin(), argument->end());
    }
    line.push_back('\r');
    line.push_back('\n');
    control_->send(ByteView(line.data(), line.size()));
    // Any well-formed reply is returned, whatever its code; judging it is up to the caller.
    return readReply();
}

// MARK: Login and folders

void FTPSession::login(std::string_view user, std::string_view password) {
    FTPReply greeting = readReply();
    // Code 120 says the server will be ready later, and the real greeting follows. With a limit of
    // 2, the third 120 is refused.
    for (int preliminary = 0; greeting.code == 120; ++preliminary) {
        if (preliminary >= client_.limits.preliminaryGreetings) {
            throw FTPClientError::malformedReply("too many replies 120 before the greeting");
        }
        greeting = readReply();
    }
    if (greeting.code != 220) throw FTPClientError::unexpectedReply(greeting);

    FTPReply reply = command("USER", user);
    // The password is sent only when asked for: a server that answers USER with 230 or 202 has
    // already let the user in.
    if (reply.code == 331) {
        reply = command("PASS", password);
        if (reply.code != 230 && reply.code != 202) throw FTPClientError::unexpectedReply(reply);
    } else if (reply.code != 230 && reply.code != 202) {
        throw FTPClientError::unexpectedReply(reply);
    }
    // The reply is read but not judged, since a server without this option can still be used.
    command("OPTS", "UTF8 ON");
    // Binary mode is required: in the default text mode a server may convert line ends and so
    // damage a file.
    reply = command("TYPE", "I");
    if (reply.code != 200) throw FTPClientError::unexpectedReply(reply);
}

void FTPSession::changeDirectory(std::string_view path) {
    // An empty path means staying in the folder the login chose.
    if (path.empty()) return;
    FTPReply reply = command("CWD", path);
    if (reply.code < 200 || reply.code > 299) throw FTPClientError::unexpectedReply(reply);
}

// MARK: Transfers

std::unique_ptr<FTPByteStream> FTPSession::openDataStream() {
    std::uint16_t port = 0;
    // EPSV is tried first for each transfer, and PASV only if the code says that the command is
    // not understood or not available. Another refusal is an error rather than a reason to try
    // again.
    FTPReply epsv = command("EPSV");
    if (epsv.code == 229) {
        auto found = FTPPassiveReply::epsvPort(epsv.joinedLines());
        if (!found) throw FTPClientError::malformedReply(epsv.joinedLines());
        port = *found;
    } else if (isOneOf(epsv.code, {500, 501, 502, 504})) {
        FTPReply pasv = command("PASV");
        if (pasv.code != 227) throw FTPClientError::unexpectedReply(pasv);
        // The address in the reply is ignored: a server cannot send us elsewhere.
        auto found = FTPPassiveReply::pasvPort(pasv.joinedLines());
        if (!found) throw FTPClientError::malformedReply(pasv.joinedLines());
        port = *found;
    } else {
        throw FTPClientError::unexpectedReply(epsv);
    }
    return client_.connector(host_, port, client_.timeout, client_.cancellation);
}

void FTPSession::receiveEach(FTPByteStream& data, std::size_t limit, const char* what,
                             const std::function<void(ByteView)>& sink) {
    std::size_t total = 0;
    while (auto piece = data.receive()) {
        // The total never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
        // and 90 received, a piece of 10 passes and one of 11 throws; the sink has then already
        // seen the first 90.
        if (piece->size() > limit - total) {
            throw FTPClientError::malformedReply(std::string("the server sent a ") + what + " larger than " +
                                                 std::to_string(limit) + " bytes");
        }
        total += piece->size();
        sink(*piece);
    }
}

Bytes FTPSession::receiveAll(FTPByteStream& data, std::size_t limit, const char* what) {
    // Collected in blocks and joined once at the end, block by block, so that the peak is
    // about the content's size rather than the double a growing buffer passes through.
    // Blocks start small for the usual small file and grow for a large one.
    constexpr std::size_t firstBlock = std::size_t{256} << 10;
    constexpr std::size_t largestBlock = std::size_t{8} << 20;
    std::vector<Bytes> blocks;
    std::size_t total = 0;
    receiveEach(data, limit, what, [&](ByteView rest) {
        total += rest.size();
        while (!rest.empty()) {
            // A block is full when its size reaches its capacity. Nothing is ever inserted beyond
            // that, so a block never reallocates. Sizes run 256 KiB, 512 KiB, 1 MiB and so on up
            // to 8 MiB, so 1 MiB of content ends a quarter of the way into the third block.
            if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
                std::size_t size = blocks.empty() ? firstBlock : std::min(largestBlock, blocks.back().capacity() * 2);
                blocks.emplace_back();
                blocks.back().reserve(size);
                if (size == largestBlock) adviseHugePages(blocks.back().data(), size);
            }
            Bytes& block = blocks.back();
            std::size_t n = std::min(rest.size(), block.capacity() - block.size());
            block.insert(block.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
            rest = rest.subspan(n);
        }
    });
    // Content that fits one block is handed over without copying. With no data at all there is no
    // block, and the code below returns empty bytes.
    if (blocks.size() == 1) return std::move(blocks.front());
    Bytes bytes;
    bytes.reserve(total);
    if (total >= largestBlock) adviseHugePages(bytes.data(), total);
    for (auto& block : blocks) {
        bytes.insert(bytes.end(), block.begin(), block.end());
        // The swap releases the block's memory at once; clear() would keep it and bring back the
        // doubled peak.
        Bytes().swap(block);
    }
    return bytes;
}

std::unique_ptr<FTPByteStream> FTPSession::startRetrieve(std::string_view path) {
    // The data connection is opened before RETR, because in passive mode the server waits for the
    // client to connect. Codes 150 and 125 mean that the data is on its way.
    auto data = openDataStream();
    FTPReply reply = command("RETR", path);
    if (reply.code != 150 && reply.code != 125) throw FTPClientError::unexpectedReply(reply);
    return data;
}

void FTPSession::finishTransfer(FTPByteStream& data) {
    // Our end is closed first, then the final reply is read. That reply must be taken even if
    // nothing needs it, or the next command would mistake it for its own answer.
    data.close();
    FTPReply final = readReply();
    if (final.code != 250 && final.code != 226) throw FTPClientError::unexpectedReply(final);
}

Bytes FTPSession::retrieve(std::string_view path) {
    auto data = startRetrieve(path);
    Bytes bytes = receiveAll(*data, client_.limits.downloadBytes, "file");
    // The end of the data alone does not tell a complete file from a broken transfer; the server's
    // final reply does. The bytes are returned only after it.
    finishTransfer(*data);
    return bytes;
}

void FTPSession::retrieve(std::string_view path, const std::function<void(ByteView)>& sink) {
    auto data = startRetrieve(path);
    // The sink gets its pieces before the final reply, so what it has collected counts as complete
    // only if this method returns without throwing.
    receiveEach(*data, client_.limits.downloadBytes, "file", sink);
    finishTransfer(*data);
}

void FTPSession::store(std::string_view path, ByteView bytes) {
    auto data = openDataStream();
    FTPReply reply = command("STOR", path);
    if (reply.code != 150 && reply.code != 125) throw FTPClientError::unexpectedReply(reply);
    // 150000 bytes go out as 65536, 65536 and 18928. With empty input nothing is sent, and the end
    // of the stream alone makes an empty file.
    for (std::size_t offset = 0; offset < bytes.size(); offset += uploadChunk) {
        data->send(bytes.subspan(offset, std::min(uploadChunk, bytes.size() - offset)));
    }
    // In stream mode the end of the data is what marks the end of the file. Waiting for the final
    // reply before this would leave both sides waiting for each other.
    data->finishSending();
    FTPReply final = readReply();
    data->close();
    if (final.code != 250 && final.code != 226) throw FTPClientError::unexpectedReply(final);
}

void FTPSession::rename(std::string_view from, std::string_view to) {
    FTPReply reply = command("RNFR", from);
    // 350 means that the server holds the old name and expects RNTO as the very next command, so
    // nothing may be sent in between.
    if (reply.code != 350) throw FTPClientError::unexpectedReply(reply);
    reply = command("RNTO", to);
    // A refusal at this step has its own error, so that a caller can tell it from a source name
    // that was not accepted.
    if (reply.code < 200 || reply.code > 299) throw FTPClientError::renameRefused(reply);
}

// MARK: Listings and facts

std::optional<std::string> FTPSession::transferListing(std::string_view verb, std::optional<std::string_view> argument,
                                                       bool lenient) {
    auto data = openDataStream();
    FTPReply reply = command(verb, argument);
    // None says that the server does not offer this verb, so another may be tried; an empty string
    // says that there was nothing to list. The data connection opened above is dropped on either
    // return.
    if (isOneOf(reply.code, {500, 502, 504})) return std::nullopt;
    if (lenient && (reply.code == 450 || reply.code == 550)) return std::string();
    if (reply.code != 150 && reply.code != 125) throw FTPClientError::unexpectedReply(reply);
    Bytes bytes = receiveAll(*data, client_.limits.listingBytes, "listing");
    finishTransfer(*data);
    // Decoded as a whole, so one name that is not valid UTF-8 makes the entire listing read as
    // Latin-1.
    return decodeUTF8OrLatin1(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

FTPSession::Listing FTPSession::list(std::string_view path, bool strict) {
    std::optional<std::string_view> argument;
    if (!path.empty()) argument = path;
    Listing listing;
    // Every line costs far more held than read: a listing past the cap is refused.
    const auto linesOf = [](std::string_view text) {
        // Asking for one line more than allowed shows that the cap is passed without splitting the
        // rest.
        auto lines = splitListingLines(text, maxListingEntries + 1);
        if (lines.size() > maxListingEntries) {
            throw FTPClientError::malformedReply("The server's folder listing has more than " +
                                                 std::to_string(maxListingEntries) + " entries.");
        }
        return lines;
    };
    // MLSD comes first because its lines have a fixed form and carry stamps. Only a server that
    // does not offer it leads on to LIST; any other refusal of MLSD throws, strict or not.
    if (auto text = transferListing("MLSD", argument, false)) {
        listing.fromMLSD = true;
        for (auto line : linesOf(*text)) {
            // A folder's listing names its own entries: a path there ("../../x", "/etc/x")
            // is no entry of it, whatever its last component.
            const auto space = line.find(' ');
            if (space != std::string_view::npos && line.find('/', space + 1) != std::string_view::npos) continue;
            if (auto entry = FTPListEntry::parseFacts(line)) listing.entries.push_back(std::move(*entry));
        }
        return listing;
    }
    // Without strict, a 450 or 550 to LIST counts as an empty folder; with it, the refusal is
    // thrown.
    auto text = transferListing("LIST", argument, !strict);
    if (!text) return listing;
    for (auto line : linesOf(*text)) {
        auto entry = FTPListEntry::parseUnixListLine(line);
        // Lines that fit neither style, such as "total 12", are dropped without an error.
        if (!entry) entry = FTPListEntry::parseDOSListLine(line);
        if (entry) listing.entries.push_back(std::move(*entry));
    }
    return listing;
}

// Asks in steps: MLST, then SIZE with MDTM, then a listing of the parent folder. None means the
// file is not there; a server that leaves this open leads to an exception instead.
std::optional<FTPListEntry> FTPSession::facts(std::string_view path) {
    FTPReply mlst = command("MLST", path);
    if (mlst.code == 250) {
        // Index 0 holds the text beside the reply code, so the facts can only start at index 1.
        for (std::size_t i = 1; i < mlst.lines.size(); ++i) {
            if (auto entry = FTPListEntry::parseFacts(mlst.lines[i])) return entry;
        }
        throw FTPClientError::malformedReply(mlst.joinedLines());
    }
    // 550 can mean a missing file as well as a forbidden one, so it does not settle the matter and
    // the next step is tried.
    if (!isOneOf(mlst.code, {500, 502, 504, 550})) throw FTPClientError::unexpectedReply(mlst);

    FTPReply size = command("SIZE", path);
    if (size.code == 213) {
        auto value = readFTPInteger(unicode::trimmed(size.joinedLines()));
        if (!value) throw FTPClientError::unexpectedReply(size);
        FTPListEntry entry;
        entry.name = FTPPath::lastComponent(path);
        entry.size = value;
        entry.modifiedStamp = modificationStamp(path);
        return entry;
    }
    // The reply passed on is the one shown if access turns out to be denied: SIZE's own when it
    // answered 550, otherwise the one to MLST.
    if (isOneOf(size.code, {500, 502, 504})) return factsFromParentListing(path, mlst);
    if (size.code == 550) return factsFromParentListing(path, size);
    throw FTPClientError::unexpectedReply(size);
}

std::optional<std::string> FTPSession::modificationStamp(std::string_view path) {
    FTPReply reply = command("MDTM", path);
    // A stamp is optional to callers, so an unsupported command, a 550 and a malformed stamp all
    // give none. Other codes still throw.
    if (reply.code == 213) {
        std::string text(unicode::trimmed(reply.joinedLines()));
        if (FTPModifyStamp::isValid(text)) return text;
        return std::nullopt;
    }
    if (isOneOf(reply.code, {500, 502, 504, 550})) return std::nullopt;
    throw FTPClientError::unexpectedReply(reply);
}

std::optional<FTPListEntry> FTPSession::factsFromParentListing(std::string_view path, const FTPReply& toReport) {
    std::string name = FTPPath::lastComponent(path);
    std::string folder = FTPPath::parent(path);
    Listing listing;
    try {
        listing = list(folder, true);
    } catch (const FTPClientError& error) {
        // If the folder cannot be listed either, the error carries the earlier reply about the
        // file itself. Other errors, such as a lost connection, pass through unchanged.
        if (error.code() == FTPClientErrorCode::unexpectedReply) throw FTPClientError::accessDenied(toReport);
        throw;
    }
    // An exact match is looked for across the whole listing first, so that with both "A.kdbx" and
    // "a.kdbx" present the right one is found. Only then does case stop mattering, and the first
    // match wins.
    for (const auto& entry : listing.entries) {
        if (entry.name == name) return entry;
    }
    std::string folded = unicode::caseFolded(name);
    for (const auto& entry : listing.entries) {
        if (unicode::caseFolded(entry.name) == folded) return entry;
    }
    // A machine listing is taken as complete, so a name missing from it is taken as absent, dot
    // file or not.
    if (listing.fromMLSD) return std::nullopt;
    // LIST often hides dot files: their absence proves nothing.
    if (!name.empty() && name[0] == '.') throw FTPClientError::accessDenied(toReport);
    return std::nullopt;
}

}  // namespace tessaly

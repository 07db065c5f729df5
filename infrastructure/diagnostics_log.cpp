/*
 * Passes each write to the console, then turns text that is not blank into one compressed, Base64
 * line appended to a file. Encoding runs stamp, zlib, Base64; decoding undoes the last two in
 * reverse and refuses anything malformed. The logger's write swallows failures after the console
 * step, while the decoders throw. One process-wide mutex covers the append, and the file is opened
 * anew for each record.
 */
#include "infrastructure/diagnostics_log.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "infrastructure/tee_logger.hpp"

namespace orvane {
namespace {

constexpr int kLevel = 6;  // zlib's default level
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters of six bits each. A rest of one or two bytes is padded: "M"
// is 77, so v is 77 << 16, the sextets are 19 and 16, and the result is "TQ==".
std::string base64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char matters: a negative char would sign-extend and spoil the bits of
  // its neighbours in v.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Strict: the standard alphabet, padded to whole groups of four.
std::string unbase64(std::string_view text) {
  // Reverse of kAlphabet, built once on first use. Every other byte maps to -1, "=" included, so
  // padding in a wrong place is rejected as a bad character.
  static const std::array<int, 256> value = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = i;
    return v;
  }();
  if (text.size() % 4 != 0) throw std::invalid_argument("Base64 text is not in groups of four");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the last group may end in "=" or "==".
    int pad = 0;
    // "TQ==" gives pad 2 and "TWE=" gives pad 1. In "TQ=A" the last character is no "=", so pad
    // stays 0 and the "=" before it throws.
    if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      int v = 0;
      if (k < 4 - pad) {
        v = value[static_cast<unsigned char>(text[i + k])];
        if (v < 0) throw std::invalid_argument("not a Base64 character");
      }
      // Padded places shift in zeros to keep the group at 24 bits: "TQ==" gives 0x4d0000, of which
      // only the top byte is output.
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string deflate_zlib(std::string_view data) {
  // compressBound is the worst case for this length, so the output fits in one call. compress2
  // then sets `size` to the length really used, and the string is cut to it.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           static_cast<uLong>(data.size()), kLevel);
  if (rc != Z_OK) throw std::runtime_error("zlib compression failed");
  out.resize(size);
  return out;
}

// Inflates through a fixed buffer, since the record does not carry its plain length. Empty or
// cut-off input never reaches Z_STREAM_END, and bytes after the stream's end stay in avail_in;
// both are refused.
std::string inflate_zlib(std::string_view data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::runtime_error("zlib initialisation failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) throw std::invalid_argument("not one whole zlib stream");
  return out;
}

// One UTF-8 code point at `i`, advancing `i`; -1 for a malformed sequence.
long next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the number of continuation bytes, each adding six bits: E2 80 83 starts at
  // 2, becomes 0x80, then 0x2003, a space to is_space.
  const auto c = static_cast<unsigned char>(s[i]);
  int extra = 0;
  long cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  }
  if ((c & 0xe0) == 0xc0) {
    extra = 1;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    extra = 2;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    extra = 3;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  // The sequence runs past the end of the text: the rest is consumed as one malformed piece, so
  // callers' loops still end.
  if (i + static_cast<std::size_t>(extra) >= s.size()) {
    i = s.size();
    return -1;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      // Steps over the lead byte only, so the byte that broke the sequence is examined on its own
      // next.
      ++i;
      return -1;
    }
    cp = cp << 6 | (cc & 0x3f);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// What Python's str.isspace() calls white space.
bool is_space(long cp) {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d:
    case 0x1c: case 0x1d: case 0x1e: case 0x1f: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // The -1 of a malformed sequence is false here too, so text with broken UTF-8 counts as not
      // blank and is recorded.
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Appends one whole line with a single write to a file opened for
// appending: concurrent records (and other processes') never interleave.
void append_line(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written: try again. Any other error abandons
      // the rest of the line.
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Orders the records of this process's threads; the file's append mode and
// the single write order them against other processes.
std::mutex& file_mutex() {
  // Shared by all loggers of the process, whatever their file names. As a function-local static it
  // is ready on first use, even during static initialisation.
  static std::mutex m;
  return m;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!is_space(next_code_point(text, i))) return false;
  return true;
}

// Line breaks inside `text` vanish in the encoding, so a write of several lines is still one line
// of the log.
std::string encode_diagnostics_record(std::string_view text, double wall_time) {
  std::string plain = "[" + ts_iso(wall_time) + "] ";
  plain.append(text);
  return base64(deflate_zlib(plain));
}

// Line ends must go first, as unbase64 accepts whole groups of four only. The result keeps the
// "[time] " prefix added by the encoder.
std::string decode_diagnostics_record(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return inflate_zlib(unbase64(line));
}

std::vector<std::string> decode_diagnostics_log(std::string_view content) {
  std::vector<std::string> records;
  while (!content.empty()) {
    const auto end = content.find('\n');
    // With no line end left, `end` is npos and substr takes all that remains, so an unterminated
    // last line is decoded too.
    const std::string_view line = content.substr(0, end);
    if (!line.empty() && line != "\r") records.push_back(decode_diagnostics_record(line));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return records;
}

// `terminal` is looked up once and not owned; that sink and `clock` must both outlive the logger.
ObfuscatedLogger::ObfuscatedLogger(std::string filename_, std::shared_ptr<LogChannel> queue_, Clock& clock)
    : filename(std::move(filename_)), queue(std::move(queue_)), terminal(&out()), clock_(clock) {}

// The console write stands outside the try blocks: if it throws, neither the channel nor the file
// gets the text.
void ObfuscatedLogger::write(std::string_view text) {
  terminal->write(text);
  if (is_blank(text)) return;
  if (queue) {
    try {
      queue->put_nowait(text);
    } catch (...) {
      // A full or closed channel loses the item; the log view is not worth
      // a failed write.
    }
  }
  try {
    // Stamped and compressed before the lock is taken, so threads wait only for the append. Two
    // threads' records can therefore land in the opposite order to their stamps.
    const std::string line = encode_diagnostics_record(text, clock_.wall()) + "\n";
    std::lock_guard lock(file_mutex());
    append_line(filename, line);
  } catch (...) {
    // The record is lost; the next write tries again with its own.
  }
}

void ObfuscatedLogger::flush() { terminal->flush(); }

}  // namespace orvane

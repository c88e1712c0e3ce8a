// Makes benchmark inputs of a given size, the same bytes for the same seed on every machine.
//
//   gen_inputs capture SIZE SEED FILE
//       A terminal capture of BBS messages with CR LF line ends: each message is a line of
//       equals signs, five header lines (Date, From, To, Subj, Conf), a line of dashes and 5 to
//       80 body lines of 20 to 79 characters. Messages are added until the file holds at least
//       SIZE bytes.
//   gen_inputs packet SIZE SEED FILE KEYS
//       A messages.dat of the same kind of messages: the packet's first block, then each
//       message's 128-byte header and its text blocks (lines ended by byte 227, blanks up to the
//       end of the last block), until the file holds at least SIZE bytes. KEYS gets one "y" per
//       message, the keys that keep every message.
//
// SIZE may end in K, M or G (powers of 1024). The random numbers are a splitmix64 sequence of
// the program's own, so the output does not depend on the standard library.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number from lo to hi, both included.
  int between(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  template <std::size_t N>
  std::string_view pick(const std::string_view (&list)[N]) {
    return list[next() % N];
  }

 private:
  std::uint64_t state_;
};

constexpr std::string_view kWords[] = {
    "the",        "modem",    "baud",     "upload",   "download", "file",   "area",     "sysop",
    "message",    "board",    "reply",    "thanks",   "for",      "your",   "help",     "with",
    "that",       "program",  "which",    "version",  "is",       "it",     "runs",     "fine",
    "on",         "my",       "machine",  "but",      "when",     "I",      "try",      "to",
    "call",       "after",    "midnight", "line",     "drops",    "and",    "have",     "redial",
    "again",      "does",     "anyone",   "know",     "a",        "good",   "terminal", "setting",
    "parity",     "none",     "eight",    "bits",     "one",      "stop",   "bit",      "works",
    "best",       "here",     "we",       "meet",     "next",     "week",   "at",       "club",
    "bring",      "disks",    "new",      "games",    "are",      "in",     "library",  "echo",
    "net",        "mail",     "packet",   "door",     "chat",     "time",   "limit",    "per",
    "day",        "ratio",    "points",   "user",     "list",     "node",   "hub",      "zone",
    "route",      "fido",     "hard",     "drive",    "crashed",  "last",   "night",    "lost",
    "everything", "backup",   "tape",     "floppy",   "megabyte", "price",  "dropped",  "again",
    "sale",       "monitor",  "color",    "graphics", "card",     "memory", "expanded", "extended",
    "driver",     "config",   "batch",    "script",   "printer",  "paper",  "ribbon",   "keyboard",
    "mouse",      "joystick", "sound",    "speaker",  "voice",    "number", "phone",    "bill",
    "long",       "distance", "local",    "free",     "weekend",  "please", "read",     "rules",
    "before",     "posting",  "off",      "topic",    "subject",  "quote",  "original", "author",
    "wrote",      "agree",    "think",    "so",       "not",      "sure",   "about",    "this",
    "maybe",      "later",
};

constexpr std::string_view kFirstNames[] = {"JOHN",  "MARY",  "DAVE",  "LINDA", "MIKE", "SUSAN",
                                            "BOB",   "KAREN", "STEVE", "NANCY", "TOM",  "ALICE",
                                            "FRANK", "JUDY",  "PAUL",  "CAROL"};
constexpr std::string_view kLastNames[] = {"SMITH",  "JONES", "BROWN",  "MILLER", "DAVIS",
                                           "WILSON", "MOORE", "TAYLOR", "CLARK",  "HALL",
                                           "YOUNG",  "KING",  "WRIGHT", "HILL",   "GREEN"};
constexpr std::string_view kSubjects[] = {
    "HELLO ALL",       "RE: MODEM SETTINGS", "NEW FILES",          "HARD DRIVE HELP",
    "RE: MEETING",     "FOR SALE",           "LOOKING FOR A GAME", "RE: FOR SALE",
    "PRINTER TROUBLE", "WEEKEND CHAT",       "RE: HELLO ALL",      "UPLOAD RATIO",
    "MEMORY MANAGER",  "RE: NEW FILES",      "BATCH FILE TRICK",   "LONG DISTANCE BILL"};
constexpr std::string_view kConferences[] = {"1 (General)",  "2 (Files)", "5 (Hardware)",
                                             "7 (For Sale)", "12 (Chat)", "3 (Programming)"};

std::string two_digits(int n) {
  char text[3];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

std::string person(Random& random) {
  std::string name(random.pick(kFirstNames));
  name += ' ';
  name += random.pick(kLastNames);
  return name;
}

// One body line of exactly 20 to 79 characters, words and blanks, never beginning with a marker.
std::string body_line(Random& random) {
  const auto length = static_cast<std::size_t>(random.between(20, 79));
  std::string line;
  while (line.size() < length) {
    if (!line.empty()) line += ' ';
    line += random.pick(kWords);
  }
  line.resize(length);
  if (line.back() == ' ') line.back() = '.';
  return line;
}

struct Message {
  std::string date, time, from, to, subject, conference;
  int number = 0;
  std::string body[80];
  int lines = 0;
};

Message make_message(Random& random, int number) {
  Message m;
  m.number = number;
  m.date = two_digits(random.between(1, 12)) + "-" + two_digits(random.between(1, 28)) + "-" +
           two_digits(random.between(88, 93));
  m.time = two_digits(random.between(0, 23)) + ":" + two_digits(random.between(0, 59));
  m.from = person(random);
  m.to = random.between(0, 3) == 0 ? "ALL" : person(random);
  m.subject = random.pick(kSubjects);
  m.conference = random.pick(kConferences);
  m.lines = random.between(5, 80);
  for (int i = 0; i < m.lines; ++i) m.body[i] = body_line(random);
  return m;
}

std::string padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

void append_capture(std::string& out, const Message& m) {
  const std::string rule_eq(79, '=');
  const std::string rule_dash(79, '-');
  auto line = [&out](const std::string& text) {
    out += text;
    out += "\r\n";
  };
  line(rule_eq);
  line("Date: " + m.date + "  " + m.time + "            Number: " + std::to_string(m.number));
  line("From: " + padded(m.from, 25) + "  Refer#: NONE");
  line("  To: " + padded(m.to, 25) + "  Recvd: NO");
  line("Subj: " + padded(m.subject, 25) + "  Conf: " + m.conference);
  line(rule_dash);
  for (int i = 0; i < m.lines; ++i) line(m.body[i]);
}

void append_packet_message(std::string& out, const Message& m) {
  std::string text;
  for (int i = 0; i < m.lines; ++i) {
    text += m.body[i];
    text += '\xE3';
  }
  const std::size_t blocks = (text.size() + 127) / 128;
  text.resize(blocks * 128, ' ');

  std::string header(128, ' ');
  auto lay = [&header](std::size_t position, const std::string& value, std::size_t width) {
    header.replace(position - 1, width, padded(value, width));
  };
  const int conference = std::atoi(m.conference.c_str());
  lay(2, std::to_string(m.number), 7);
  lay(9, m.date, 8);
  lay(17, m.time, 5);
  lay(22, m.to, 25);
  lay(47, m.from, 25);
  lay(72, m.subject, 25);
  std::string count = " ";
  count += std::to_string(blocks + 1);
  lay(117, count, 6);
  header[122] = '\xE1';
  header[123] = static_cast<char>(conference & 0xFF);
  header[124] = static_cast<char>(conference >> 8);
  header[125] = static_cast<char>(m.number & 0xFF);
  header[126] = static_cast<char>((m.number >> 8) & 0xFF);
  out += header;
  out += text;
}

bool parse_size(const char* text, std::uint64_t& size) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text) return false;
  std::uint64_t scale = 1;
  if (*end == 'K' || *end == 'k') scale = 1ull << 10;
  if (*end == 'M' || *end == 'm') scale = 1ull << 20;
  if (*end == 'G' || *end == 'g') scale = 1ull << 30;
  if (scale != 1) ++end;
  if (*end != '\0') return false;
  size = value * scale;
  return true;
}

int usage() {
  std::fputs(
      "usage: gen_inputs capture SIZE SEED FILE\n"
      "       gen_inputs packet SIZE SEED FILE KEYS\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string_view kind = argv[1];
  const bool packet = kind == "packet";
  if ((!packet && kind != "capture") || argc != (packet ? 6 : 5)) return usage();
  std::uint64_t size = 0;
  if (!parse_size(argv[2], size)) return usage();
  Random random(std::strtoull(argv[3], nullptr, 10));

  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::perror(argv[4]);
    return 1;
  }
  std::string chunk;
  std::uint64_t written = 0;
  std::uint64_t messages = 0;
  if (packet) {
    chunk = padded("MSGSIFT BENCHMARK PACKET", 128);
  } else {
    // What a terminal shows before the first message: never part of a message.
    chunk = "Welcome to the board!\r\nLast caller: JOHN SMITH\r\nRead messages? Y\r\n";
  }
  while (written + chunk.size() < size) {
    ++messages;
    const Message m = make_message(random, static_cast<int>(messages % 30000) + 1);
    packet ? append_packet_message(chunk, m) : append_capture(chunk, m);
    if (chunk.size() >= (1u << 20)) {
      if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
        std::perror(argv[4]);
        return 1;
      }
      written += chunk.size();
      chunk.clear();
    }
  }
  if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size() || std::fclose(out) != 0) {
    std::perror(argv[4]);
    return 1;
  }

  if (packet) {
    std::FILE* keys = std::fopen(argv[5], "wb");
    if (keys == nullptr) {
      std::perror(argv[5]);
      return 1;
    }
    const std::string yes(static_cast<std::size_t>(messages), 'y');
    if (std::fwrite(yes.data(), 1, yes.size(), keys) != yes.size() || std::fclose(keys) != 0) {
      std::perror(argv[5]);
      return 1;
    }
  }
  std::printf("%s: %llu messages\n", argv[4], static_cast<unsigned long long>(messages));
  return 0;
}

// Microbenchmarks of the hot paths that profiles of whole runs show: line reading, tag parsing,
// the work file's fill-copy-empty cycle per message, the console's per-byte echo (redirected and
// on the screen model) and whole conversions of a small capture.
//
// Everything that touches numbered files runs inside one run of the program's own frame, in a
// private temporary directory; console output is collected in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/header.h"
#include "msgfile/msgfile.h"
#include "rt/console/bulk.h"
#include "rt/console/console.h"
#include "rt/console/screen.h"
#include "rt/files/files.h"
#include "rt/session/session.h"

namespace msgsift {
namespace {

// Times pieces of the message conversion and one conversion end to end, on made-up text that is
// the same in every run. Most benchmarks start one session through in_run and put the timing loop
// inside it, so starting the session stays out of the figures; the screen model needs no session,
// and the whole conversion starts a new one per iteration. The session writes console output to a
// string owned by the benchmark. File names are relative, so main has to change into its temporary
// directory before any benchmark runs.
constexpr int kFile = 1;

// A body line of `length` printable bytes.
std::string sample_line(int length, int salt) {
  std::string line;
  // Steps of 7 through 26 letters visit all of them before repeating: salt 0 gives a, h, o, v, c.
  // A salt of 0 or more keeps every byte a lower-case letter.
  for (int i = 0; i < length; ++i) line.push_back(static_cast<char>('a' + (i * 7 + salt) % 26));
  // Blanks fall at offsets 5, 11, 17 and so on, never at offset 0, so a sample line cannot begin
  // with "=" or "-" and be taken for a marker.
  for (int i = 5; i < length; i += 6) line[static_cast<std::size_t>(i)] = ' ';
  return line;
}

// A capture of `messages` messages of `lines` body lines each, CR LF line ends.
std::string sample_capture(int messages, int lines) {
  std::string capture;
  for (int m = 0; m < messages; ++m) {
    capture += std::string(79, '=') + "\r\n";
    capture += "Date: 01-15-90  10:35            Number: 7\r\n";
    capture += "From: JOHN SMITH                 Refer#: NONE\r\n";
    capture += "  To: ALL                        Recvd: NO\r\n";
    capture += "Subj: HELLO ALL                  Conf: 5 (General)\r\n";
    capture += std::string(79, '-') + "\r\n";
    // Lengths run from 20 to 79 and repeat only after 60 lines, since 13 and 60 share no factor:
    // 20, 33, 46, 59, 72, then 25.
    for (int l = 0; l < lines; ++l) capture += sample_line(20 + (l * 13) % 60, l) + "\r\n";
  }
  return capture;
}

void write_file(const char* name, const std::string& bytes) {
  std::FILE* f = std::fopen(name, "wb");
  // The close is part of the test because buffered bytes may reach the disk only then, and a write
  // error would show up there.
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
      std::fclose(f) != 0) {
    std::perror(name);
    std::exit(1);
  }
}

// Runs body inside the program's frame with console output collected in `out`.
void in_run(const std::function<void(Session&)>& body, std::string& out) {
  SessionOptions options;
  // The session keeps a pointer to the caller's string, so `out` must outlive the run; on failure
  // it holds the text to report.
  options.console.captured_output = &out;
  if (run_session(body, options) != kExitNormal) {
    std::fprintf(stderr, "benchmark run failed:%s\n", out.c_str());
    std::exit(1);
  }
}

// --- Line reading ------------------------------------------------------------------------------

void BM_ReadLine(benchmark::State& state) {
  const std::string capture = sample_capture(200, 40);
  write_file("lines.txt", capture);
  std::string out;
  std::int64_t bytes = 0;
  in_run(
      [&](Session& session) {
        file_open(session.files, FileMode::Input, kFile, "lines.txt");
        for (auto _ : state) {
          if (file_at_end(session.files, kFile)) {
            // Starting the file over is kept out of the timing; the end-of-file test before each
            // line is not.
            state.PauseTiming();
            file_close(session.files, kFile);
            file_open(session.files, FileMode::Input, kFile, "lines.txt");
            state.ResumeTiming();
          }
          const Text line = file_read_line(session.files, kFile);
          // The 2 stands for the CR LF that ends each line of the sample.
          bytes += static_cast<std::int64_t>(line.size()) + 2;
          benchmark::DoNotOptimize(line.data());
        }
      },
      out);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadLine);

// --- Tag parsing -------------------------------------------------------------------------------

void BM_ParseHeaderLine(benchmark::State& state) {
  const Text lines[] = {
      "Date: 01-15-90  10:35            Number: 7",
      "From: JOHN SMITH                 Refer#: NONE",
      "  To: ALL                        Recvd: NO",
      "Subj: HELLO ALL                  Conf: 5 (General)",
  };
  std::string out;
  in_run(
      [&](Session&) {
        // One set of fields is filled again in every iteration, so storage it already holds can be
        // used again.
        HeaderFields fields;
        for (auto _ : state) {
          for (const Text& line : lines) parse_header_line(fields, line);
          benchmark::DoNotOptimize(fields.subject.data());
        }
      },
      out);
  // The 4 is the number of entries in `lines` and must change with it.
  state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_ParseHeaderLine);

// --- The work file: body lines in, the body copied out, then emptied in place -------------------

void BM_WorkFileCycle(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  std::string out;
  std::int64_t bytes = 0;
  in_run(
      [&](Session& session) {
        const Text line = sample_line(50, 3);
        const Text line_end = char_text(kLineEnd);
        // Opening for output empties the file. The library may call this function several times
        // while it settles on an iteration count, so a message file from an earlier call would
        // otherwise still hold its bytes.
        file_open(session.files, FileMode::Output, 3, "cycle.msg");
        file_close(session.files, 3);
        file_open(session.files, FileMode::Binary, 3, "cycle.msg");
        file_open(session.files, FileMode::Binary, 2, "Temp.rcs");
        Text block(kBlockSize, ' ');
        for (auto _ : state) {
          for (int i = 0; i < lines; ++i) {
            file_write_text(session.files, 2, line);
            file_write_text(session.files, 2, line_end);
          }
          // Positions count from 1. The writes leave the position at the end, so without this step
          // the copy would not start at the body's first byte.
          file_seek(session.files, 2, 1);
          // Each line adds 51 bytes, 50 of text and its line end, so 40 lines make 2,040.
          const std::int64_t n = file_length(session.files, 2);
          // The size of the text sets how much a read takes, here one byte per call.
          Text byte(1, '\0');
          for (std::int64_t i = 0; i < n; ++i) {
            file_read_text(session.files, 2, byte);
            file_write_text(session.files, 3, byte);
          }
          bytes += n;
          // This leaves the file open at its start, so the next iteration's lines begin at byte 1
          // and its length covers that iteration alone.
          file_empty(session.files, 2);
          // Keep the message file from growing without bound.
          if (file_length(session.files, 3) > (8 << 20)) {
            file_close(session.files, 3);
            file_open(session.files, FileMode::Output, 3, "cycle.msg");
            file_close(session.files, 3);
            file_open(session.files, FileMode::Binary, 3, "cycle.msg");
          }
        }
      },
      out);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WorkFileCycle)->Arg(5)->Arg(40)->Arg(80);

// --- The console's per-byte echo -----------------------------------------------------------------

void BM_ConsoleEchoRedirected(benchmark::State& state) {
  const std::string body = sample_line(60, 1);
  std::string out;
  in_run(
      [&](Session& session) {
        for (auto _ : state) {
          for (const char ch : body) console_write(session.console, Text(1, ch));
          console_write_line(session.console, "");
          // Past 1 MiB the collected output is dropped, so memory stays bounded however many
          // iterations run.
          if (out.size() > (1 << 20)) out.clear();
        }
      },
      out);
  // The line end counts as one byte, which makes 61 per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size() + 1));
}
BENCHMARK(BM_ConsoleEchoRedirected);

void BM_ProgressMarkRedirected(benchmark::State& state) {
  std::string out;
  in_run(
      [&](Session& session) {
        static const char* const kMarks[] = {"-", "\\", "|", "-", "/"};
        int step = 0;
        for (auto _ : state) {
          console_locate(session.console, 22, 1);
          // The step runs 1 to 5 and then 0. Step 0 only places the cursor, and the test below
          // keeps it from indexing kMarks at -1.
          step = step == 5 ? 0 : step + 1;
          if (step != 0) console_write_line(session.console, kMarks[step - 1]);
          if (out.size() > (1 << 20)) out.clear();
        }
      },
      out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressMarkRedirected);

// The same echo as the capture and the packet preview make it: one call per stretch of text.
void BM_ConsoleShowTextRedirected(benchmark::State& state) {
  std::string text;
  // The lines are 20, 24 and so on up to 76 bytes, each with a byte 227 after it: 735 bytes in
  // all.
  for (int line = 0; line < 15; ++line) text += sample_line(20 + line * 4, line) + "\xE3";
  std::string out;
  in_run(
      [&](Session& session) {
        for (auto _ : state) {
          // The call counts this variable down as lines end, so it is set to 15 afresh for each
          // iteration.
          int lines = 15;
          benchmark::DoNotOptimize(console_show_text(session.console, text, '\xE3', lines));
          if (out.size() > (1 << 20)) out.clear();
        }
      },
      out);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ConsoleShowTextRedirected);

// The progress mark of 2,000 body bytes in one call.
void BM_ProgressMarkCycleRedirected(benchmark::State& state) {
  const std::vector<Text> marks = {"-", "\\", "|", "-", "/", ""};
  // Made ready once, as the capture makes its mark.
  const PreparedCycle cycle = prepare_cycle(22, 1, marks);
  std::string out;
  in_run(
      [&](Session& session) {
        for (auto _ : state) {
          console_write_cycle(session.console, cycle, 0, 2000);
          if (out.size() > (1 << 20)) out.clear();
        }
      },
      out);
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ProgressMarkCycleRedirected);

void BM_ScreenModelWriteEach(benchmark::State& state) {
  const std::string body = sample_line(60, 2);
  ScreenModel model;
  for (auto _ : state) {
    // The whole body goes in one call; BM_ScreenModelEcho passes the same body a byte at a time,
    // so the two figures can be compared directly.
    model.write_each(body);
    model.line_end();
    benchmark::DoNotOptimize(model.cursor());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size() + 1));
}
BENCHMARK(BM_ScreenModelWriteEach);

void BM_ScreenModelEcho(benchmark::State& state) {
  const std::string body = sample_line(60, 2);
  ScreenModel model;
  for (auto _ : state) {
    for (const char ch : body) model.write_text(std::string_view(&ch, 1));
    model.line_end();
    benchmark::DoNotOptimize(model.cursor());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size() + 1));
}
BENCHMARK(BM_ScreenModelEcho);

// --- A whole conversion of a small capture -------------------------------------------------------

void BM_ConvertCapture(benchmark::State& state) {
  const std::string capture = sample_capture(static_cast<int>(state.range(0)), 30);
  write_file("conv.txt", capture);
  std::string out;
  for (auto _ : state) {
    // The session starts and ends inside the loop, so its cost is part of this figure and weighs
    // more with 10 messages than with 200.
    in_run(
        [&](Session& session) {
          // The markers must match the first characters of the rules that sample_capture writes.
          // Each conversion empties BENCH.msg before writing, so the file does not grow from one
          // iteration to the next.
          convert_capture(session.files, session.console, "BENCH", "conv.txt", "=", "-");
        },
        out);
    out.clear();
  }
  // The rate is per byte of capture read, not per byte of message file written.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(capture.size()));
}
BENCHMARK(BM_ConvertCapture)->Arg(10)->Arg(200);

}  // namespace
}  // namespace msgsift

int main(int argc, char** argv) {
  // Every file goes to a private temporary directory, removed at the end.
  char pattern[] = "/tmp/msgsift-micro-XXXXXX";
  // The name is filled in within `pattern` itself and `dir` points there, so the array must last
  // until the directory is removed.
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr || ::chdir(dir) != 0) {
    std::perror("temporary directory");
    return 1;
  }
  // This takes the library's own flags out of argv; whatever remains is reported as unrecognized
  // and ends the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // With an error code passed in, a failed removal does not throw, and the exit status stays 0.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}

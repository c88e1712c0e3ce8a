// A member of an archive, made from the archive's bytes as it is read: see member.h.
#include "packet/member.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <string_view>

#include "packet/crc32.h"
#include "rt/base/failure.h"
#include "rt/base/signals.h"

namespace msgsift {
namespace {

constexpr std::uint16_t kStored = 0;
// Packed bytes are taken from the archive's window this many at a time at most.
constexpr std::size_t kPackedPiece = 256 * 1024;
// Bytes made only to be passed over (on the way to a read's offset, or in the check) go through
// a buffer of kScratch, a stop check after each; a stored member's of kStoredPiece, read into it.
constexpr std::size_t kScratch = 32 * 1024, kStoredPiece = 256 * 1024;
// At most this many saved states, whatever the reads do.
constexpr std::size_t kMaxCheckpoints =
    static_cast<std::size_t>(kCheckpointReach / kCheckpointEvery) + 2;

// The inflater's state at a place in the member, as inflateCopy saved it. It stays where it was
// made: zlib's state points back at its stream.
struct Checkpoint {
  z_stream stream{};
  std::uint64_t in = 0;   // packed bytes taken
  std::uint64_t out = 0;  // member bytes made
};

class MemberDecoder final : public FileDecoder {
 public:
  MemberDecoder(Files& files, const MemberPlace& place, bool checked)
      : files_(files), place_(place), checked_(checked) {
    if (!stored()) start_inflater();
  }
  ~MemberDecoder() override {
    if (!stored()) inflateEnd(&stream_);
    for (const auto& c : checkpoints_) inflateEnd(&c->stream);
  }
  MemberDecoder(const MemberDecoder&) = delete;
  MemberDecoder& operator=(const MemberDecoder&) = delete;

  std::int64_t length() const override { return static_cast<std::int64_t>(entry().size); }

  void decode(unsigned char* out, std::size_t size, std::int64_t at) override {
    go_to(static_cast<std::uint64_t>(at));
    if (!stored()) save_checkpoint();
    make(out, size);
  }

  // Every byte made once, through the scratch buffer, and the member's end met.
  void check_whole() {
    if (stored() && entry().packed_size != entry().size) {
      damaged("it holds " + std::to_string(entry().packed_size) + " bytes, not the " +
              std::to_string(entry().size) + " that the archive says");
    }
    while (out_ < entry().size) pass_over(entry().size - out_);
    if (entry().size == 0) meet_end();
  }

 private:
  const zip::Entry& entry() const { return place_.entry; }
  bool stored() const { return entry().method == kStored; }

  void start_inflater() {
    stream_ = z_stream{};
    const int r = inflateInit2(&stream_, -MAX_WBITS);
    if (r == Z_MEM_ERROR) fail_run(FailureCode::OutOfMemory);
    if (r != Z_OK) damaged("its packed data cannot be read");
  }

  // Back to the member's first byte.
  void restart() {
    if (!stored()) {
      inflateEnd(&stream_);
      start_inflater();
    }
    in_ = 0;
    out_ = 0;
    crc_ = 0;
    crc_through_ = 0;
    ended_ = false;
  }

  // Makes the next bytes to be made those at `at`: from the nearest place at or before it that
  // can be reached (where the inflater stands, a saved state, the member's start, or for a
  // stored member any place whose CRC is counted), the bytes up to it made and passed over.
  void go_to(std::uint64_t at) {
    if (at == out_) return;
    if (stored()) {
      out_ = std::min(at, crc_through_);
    } else {
      // Without a saved state nearer, from where the inflater stands or from the start.
      std::uint64_t from = at >= out_ ? out_ : 0;
      Checkpoint* best = nullptr;
      for (const auto& c : checkpoints_) {
        if (c->out <= at && c->out > from) {
          best = c.get();
          from = c->out;
        }
      }
      if (best != nullptr) {
        restore(*best);
      } else if (at < out_) {
        restart();
      }
    }
    while (out_ < at) pass_over(at - out_);
  }

  // Makes up to a scratch buffer of the next `count` bytes and lets them go.
  void pass_over(std::uint64_t count) {
    if (!scratch_) scratch_.reset(new unsigned char[scratch_size()]);  // not cleared
    make(scratch_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch_size())));
    signals::check_stop();
  }

  void save_checkpoint() {
    if (!checkpoints_.empty() &&
        out_ < checkpoints_.back()->out + static_cast<std::uint64_t>(kCheckpointEvery)) {
      return;
    }
    if (ended_ || out_ == 0) return;
    // States too far behind are not needed again: no read steps back that far.
    while (!checkpoints_.empty() &&
           (checkpoints_.size() >= kMaxCheckpoints ||
            checkpoints_.front()->out + static_cast<std::uint64_t>(kCheckpointReach) < out_)) {
      inflateEnd(&checkpoints_.front()->stream);
      checkpoints_.pop_front();
    }
    // Without the memory for it, a read that steps back inflates from further back instead.
    std::unique_ptr<Checkpoint> c(new (std::nothrow) Checkpoint);
    if (!c || inflateCopy(&c->stream, &stream_) != Z_OK) return;
    c->in = in_;
    c->out = out_;
    checkpoints_.push_back(std::move(c));
  }

  void restore(Checkpoint& c) {
    inflateEnd(&stream_);
    if (inflateCopy(&stream_, &c.stream) != Z_OK) fail_run(FailureCode::OutOfMemory);
    in_ = c.in;
    out_ = c.out;
    ended_ = false;
  }

  // The next packed bytes, as the archive's window holds them: empty once they are all taken.
  std::string_view packed() {
    const std::uint64_t left = entry().packed_size - in_;
    if (left == 0) return {};
    file_seek(files_, place_.archive, static_cast<std::int64_t>(place_.data + in_ + 1));
    return file_read_view(files_, place_.archive,
                          static_cast<std::size_t>(std::min<std::uint64_t>(left, kPackedPiece)));
  }

  // Makes the `size` bytes from out_ on into `out`.
  void make(unsigned char* out, std::size_t size) {
    while (size > 0) {
      const std::size_t made = stored() ? copy_stored(out, size) : inflate_some(out, size);
      count(out, made);
      out += made;
      size -= made;
    }
  }

  std::size_t copy_stored(unsigned char* out, std::size_t size) {
    file_seek(files_, place_.archive, static_cast<std::int64_t>(place_.data + out_ + 1));
    const auto got = file_read_into(files_, place_.archive, {reinterpret_cast<char*>(out), size});
    if (got == 0) damaged("its data ends before the member does");
    // As many as the archive gave, read past its window straight into `out`.
    return got;
  }

  // Inflates into `out`: at least one byte, or the run fails.
  std::size_t inflate_some(unsigned char* out, std::size_t size) {
    for (;;) {
      const std::string_view in = packed();
      stream_.next_in = reinterpret_cast<const Bytef*>(in.data());
      stream_.avail_in = static_cast<uInt>(in.size());
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(size);
      const int r = inflate(&stream_, Z_NO_FLUSH);
      in_ += in.size() - stream_.avail_in;
      // The view lasts only until the next operation on the files: nothing of it is kept.
      stream_.next_in = nullptr;
      stream_.avail_in = 0;
      const std::size_t made = size - stream_.avail_out;
      if (r == Z_STREAM_END) {
        ended_ = true;
        if (out_ + made < entry().size) {
          damaged("it holds " + std::to_string(out_ + made) + " bytes, not the " +
                  std::to_string(entry().size) + " that the archive says");
        }
      } else if (r == Z_MEM_ERROR) {
        fail_run(FailureCode::OutOfMemory);
      } else if (in.empty() && made == 0) {
        damaged("its packed data ends before the member does");
      } else if (r != Z_OK) {
        damaged("its packed data is broken");
      }
      if (made > 0) return made;
    }
  }

  // Counts bytes just made: into the CRC where they are new, a stop check after each kScratch
  // of them, and once the member's last byte is made, its end is met.
  void count(const unsigned char* bytes, std::size_t made) {
    const std::uint64_t end = out_ + made;
    if (end > crc_through_) {
      const std::uint64_t skip = crc_through_ - out_;
      crc_ = crc_with_stops(crc_, bytes + skip, static_cast<std::size_t>(made - skip));
      crc_through_ = end;
    }
    out_ = end;
    if (out_ == entry().size) meet_end();
  }

  // At the member's last byte: the packed data ends there, and the CRC is the member list's.
  void meet_end() {
    if (!stored() && !ended_) {
      unsigned char more = 0;
      while (!ended_) {
        const std::string_view in = packed();
        stream_.next_in = reinterpret_cast<const Bytef*>(in.data());
        stream_.avail_in = static_cast<uInt>(in.size());
        stream_.next_out = &more;
        stream_.avail_out = 1;
        const int r = inflate(&stream_, Z_NO_FLUSH);
        in_ += in.size() - stream_.avail_in;
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        if (stream_.avail_out == 0) {
          damaged("it holds more than the " + std::to_string(entry().size) +
                  " bytes that the archive says");
        }
        if (r == Z_STREAM_END) {
          ended_ = true;
        } else if (r == Z_MEM_ERROR) {
          fail_run(FailureCode::OutOfMemory);
        } else if (r == Z_BUF_ERROR || in.empty()) {
          damaged("its packed data ends before the member does");
        } else if (r != Z_OK) {
          damaged("its packed data is broken");
        }
      }
    }
    if (crc_through_ == entry().size && crc_ != entry().crc) {
      damaged("its CRC is not the one that the archive says");
    }
  }

  [[noreturn]] void damaged(const std::string& cause) {
    if (checked_) {
      fail_run(FailureCode::DiskMediaError, place_.shown +
                                                " reads otherwise than when it was checked (" +
                                                cause + "): the packet was changed during the run");
    }
    fail_run(FailureCode::DiskMediaError, place_.shown + " is damaged: " + cause);
  }

  std::size_t scratch_size() const { return stored() ? kStoredPiece : kScratch; }

  // The CRC carried over `size` bytes, kScratch of them at a time, a stop check after each.
  static std::uint32_t crc_with_stops(std::uint32_t crc, const unsigned char* bytes,
                                      std::size_t size) {
    for (std::size_t at = 0; at < size; at += kScratch) {
      crc = member_crc32(crc, bytes + at, std::min(size - at, kScratch));
      signals::check_stop();
    }
    return crc;
  }

  Files& files_;
  const MemberPlace place_;
  const bool checked_;
  z_stream stream_{};
  std::uint64_t in_ = 0;   // packed bytes taken
  std::uint64_t out_ = 0;  // member bytes made: the offset of the next one
  bool ended_ = false;     // the packed data's end was met
  std::uint32_t crc_ = 0;  // of the member's bytes before crc_through_
  std::uint64_t crc_through_ = 0;
  std::deque<std::unique_ptr<Checkpoint>> checkpoints_;  // in the order of their places
  std::unique_ptr<unsigned char[]> scratch_;
};

}  // namespace

void check_member(Files& files, const MemberPlace& place) {
  MemberDecoder decoder(files, place, false);
  decoder.check_whole();
}

void open_member(Files& files, int number, const MemberPlace& place, bool checked) {
  file_open_decoded(files, number, place.archive,
                    std::make_unique<MemberDecoder>(files, place, checked), place.entry.name);
}

}  // namespace msgsift

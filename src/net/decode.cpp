#include "net/decode.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "base/text.h"
#include "net/errors.h"

namespace orvello::net {
namespace {

constexpr size_t kInputChunk = 32 << 10;

// Pulls compressed input from the source on demand.
class InputBuffer {
 public:
  explicit InputBuffer(Reader& src) : src_(src), buf_(kInputChunk, '\0') {}

  // Ensures unread input is available; false at the end of the source (or on an error,
  // which is then kept in err).
  bool Ensure(size_t min = 1) {
    while (end_ - pos_ < min) {
      if (eof_ || err_) return pos_ < end_;
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      auto n = src_.Read(buf_.data() + end_, buf_.size() - end_);
      if (!n) {
        if (Is(n.error(), kEndOfStream)) {
          eof_ = true;
        } else {
          err_ = n.error();
        }
        continue;
      }
      end_ += *n;
    }
    return true;
  }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(buf_.data()) + pos_; }
  size_t Size() const { return end_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  bool Eof() const { return eof_; }
  const std::optional<Error>& Err() const { return err_; }

 private:
  Reader& src_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

Error UnexpectedEOF() {
  return WithNetDetail(Error("unexpected EOF"), NetError::Kind::kUnexpectedEOF);
}

class ZlibReader final : public Reader {
 public:
  enum class Mode { kGzip, kDeflate };
  ZlibReader(Reader& src, Mode mode) : in_(src), mode_(mode) {}
  ~ZlibReader() override {
    if (started_) inflateEnd(&z_);
  }

  Result<size_t> Read(char* dst, size_t n) override {
    if (err_) return Fail(*err_);
    if (done_) return Fail(kEndOfStream);
    for (;;) {
      if (!in_.Ensure()) {
        if (in_.Err()) return Stop(*in_.Err());
        // An empty body reads as empty whatever its coding says.
        if (!started_ || member_done_) {
          done_ = true;
          return Fail(kEndOfStream);
        }
        return Stop(UnexpectedEOF());
      }
      if (!started_ || member_done_) {
        if (auto st = Start(); !st) return Stop(st.error());
      }
      z_.next_in = const_cast<Bytef*>(in_.Data());
      z_.avail_in = static_cast<uInt>(in_.Size());
      z_.next_out = reinterpret_cast<Bytef*>(dst);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_.Consume(in_.Size() - z_.avail_in);
      size_t produced = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - dst);
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        // Deflate has exactly one stream; gzip may hold several members.
        if (mode_ == Mode::kDeflate) {
          done_ = true;
          if (produced > 0) return produced;
          return Fail(kEndOfStream);
        }
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        std::string msg = z_.msg != nullptr ? z_.msg : "corrupt input";
        return Stop(Error(std::string(mode_ == Mode::kGzip ? "gzip: " : "flate: ") + msg));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Status Start() {
    if (mode_ == Mode::kGzip) {
      if (member_done_) {
        // Another member follows; it must begin with the gzip magic.
        if (in_.Data()[0] != 0x1f) return Fail("gzip: invalid header");
        inflateReset(&z_);
        member_done_ = false;
        return Ok();
      }
      if (in_.Data()[0] != 0x1f) return Fail("gzip: invalid header");
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start decoder");
    } else {
      if (member_done_) return Fail("flate: data after end of stream");
      // The zlib wrapper: CM 8, a window of at most 32 KiB, header checksum.
      bool wrapped = false;
      if (in_.Ensure(2) && in_.Size() >= 2) {
        const uint8_t* d = in_.Data();
        wrapped = (d[0] & 0x0f) == 8 && (d[0] >> 4) <= 7 && ((d[0] << 8) | d[1]) % 31 == 0;
      }
      if (inflateInit2(&z_, wrapped ? MAX_WBITS : -MAX_WBITS) != Z_OK) {
        return Fail("flate: cannot start decoder");
      }
    }
    started_ = true;
    return Ok();
  }

  Result<size_t> Stop(Error err) {
    err_ = err;
    return Fail(std::move(err));
  }

  InputBuffer in_;
  Mode mode_;
  z_stream z_{};
  bool started_ = false;
  bool member_done_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

class BrotliReader final : public Reader {
 public:
  explicit BrotliReader(Reader& src)
      : in_(src), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliReader() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }

  Result<size_t> Read(char* dst, size_t n) override {
    if (err_) return Fail(*err_);
    if (done_) return Fail(kEndOfStream);
    if (state_ == nullptr) return Stop(Error("brotli: cannot start decoder"));
    for (;;) {
      size_t avail_in = 0;
      const uint8_t* next_in = nullptr;
      if (need_input_) {
        if (!in_.Ensure()) {
          if (in_.Err()) return Stop(*in_.Err());
          if (!any_input_) {  // an empty body reads as empty
            done_ = true;
            return Fail(kEndOfStream);
          }
          return Stop(UnexpectedEOF());
        }
        any_input_ = true;
      }
      avail_in = in_.Size();
      next_in = in_.Data();
      size_t avail_out = n;
      uint8_t* next_out = reinterpret_cast<uint8_t*>(dst);
      BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in,
                                                             &avail_out, &next_out, nullptr);
      in_.Consume(in_.Size() - avail_in);
      size_t produced = n - avail_out;
      switch (rc) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          done_ = true;
          if (produced > 0) return produced;
          return Fail(kEndOfStream);
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          need_input_ = true;
          break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          need_input_ = false;
          break;
        default:
          return Stop(Error(std::string("brotli: ") +
                            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  Result<size_t> Stop(Error err) {
    err_ = err;
    return Fail(std::move(err));
  }

  InputBuffer in_;
  BrotliDecoderState* state_;
  bool need_input_ = true;
  bool any_input_ = false;
  bool done_ = false;
  std::optional<Error> err_;
};

class PassThrough final : public Reader {
 public:
  explicit PassThrough(Reader& src) : src_(src) {}
  Result<size_t> Read(char* dst, size_t n) override { return src_.Read(dst, n); }

 private:
  Reader& src_;
};

}  // namespace

Result<std::unique_ptr<Reader>> NewDecodingReader(std::string_view encoding, Reader& src) {
  std::string coding = text::ToLower(text::TrimSpace(encoding));
  if (coding.empty() || coding == "identity") return std::make_unique<PassThrough>(src);
  if (coding == "gzip") return std::make_unique<ZlibReader>(src, ZlibReader::Mode::kGzip);
  if (coding == "deflate") return std::make_unique<ZlibReader>(src, ZlibReader::Mode::kDeflate);
  if (coding == "br") return std::make_unique<BrotliReader>(src);
  return Fail("unsupported content encoding " + text::Quote(encoding));
}

}  // namespace orvello::net

/*
 * Extracts one video frame as packed RGB. A custom IO context reads the descriptor by pread, and
 * libavformat's interrupt callback checks a deadline. Only listed containers are accepted. The
 * best video stream is decoded on one thread from a seek near a tenth of the duration. The first
 * decoded frame is size-checked, scaled into side × side and tagged with its display rotation.
 * Results meaning "not a video we read" become ErrNoThumbnail, and a passed deadline becomes a
 * Timeout error.
 */
#include "media/video_frame.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "media/errors.h"

namespace pelmor::media {

namespace {

// Containers of camera and download videos. Other demuxers (playlists,
// image sequences, raw and text formats) are never given uploads.
constexpr std::array<std::string_view, 6> kContainers = {
    "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mpegts", "flv", "mpeg",
};

constexpr int kIoBuffer = 64 * 1024;
// Bounds the read-and-decode rounds, so a stream that never yields a frame ends as no thumbnail.
constexpr int kMaxPackets = 5000;  // read after the seek before giving up

// Reads through pread with a position of our own, so the descriptor's
// offset (shared with anyone else reading it) does not matter.
struct FdReader {
  int fd;
  int64_t pos = 0;
  // Taken from fstat; Seek answers AVSEEK_SIZE and SEEK_END from it.
  int64_t size = 0;
  std::chrono::steady_clock::time_point deadline;
  // Once set it stays set, so later Interrupt calls also stop, and callers can tell a timeout from
  // other failures.
  bool timedOut = false;

  static int Read(void* self, uint8_t* buf, int len) {
    auto* r = static_cast<FdReader*>(self);
    ssize_t n;
    // Retries when a signal interrupts the read; end of file is reported as AVERROR_EOF rather
    // than 0.
    do n = ::pread(r->fd, buf, static_cast<size_t>(len), r->pos);
    while (n < 0 && errno == EINTR);
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    r->pos += n;
    return static_cast<int>(n);
  }
  static int64_t Seek(void* self, int64_t offset, int whence) {
    auto* r = static_cast<FdReader*>(self);
    // AVSEEK_FORCE is masked off because the position is kept here in any case; an unknown whence
    // fails with -1.
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return r->size;
      case SEEK_SET: r->pos = offset; break;
      case SEEK_CUR: r->pos += offset; break;
      case SEEK_END: r->pos = r->size + offset; break;
      default: return -1;
    }
    return r->pos;
  }
  // libavformat asks this during blocking work; non-zero stops it.
  static int Interrupt(void* self) {
    auto* r = static_cast<FdReader*>(self);
    if (std::chrono::steady_clock::now() >= r->deadline) r->timedOut = true;
    return r->timedOut ? 1 : 0;
  }
};

// Owners of the libav objects, freed in the right way at scope end.
struct Demuxer {
  AVFormatContext* fmt = nullptr;
  AVIOContext* io = nullptr;
  ~Demuxer() {
    // The IO buffer is freed through io->buffer, which holds whatever buffer libavformat is using
    // at the end.
    avformat_close_input(&fmt);
    if (io) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};
struct Decoder {
  AVCodecContext* ctx = nullptr;
  // Packet and frame are allocated at construction; a null from either is checked after the codec
  // context is made.
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Decoder() {
    avcodec_free_context(&ctx);
    av_packet_free(&pkt);
    av_frame_free(&frame);
  }
};

// The turn a phone's video asks for in its display matrix, in clockwise
// quarter turns expressed as degrees.
int ClockwiseTurn(const AVStream* stream) {
  size_t size = 0;
  const uint8_t* m = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // A display matrix is nine 32-bit integers; shorter side data is ignored.
  if (!m || size < 9 * sizeof(int32_t)) return 0;
  const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(m));
  if (ccw != ccw) return 0;  // NaN: not a rotation
  // The rotation comes counterclockwise: -90 gives 1 quarter turn (90), while 90 gives -1, which
  // the wrap turns into 270.
  int cw = static_cast<int>(std::lround(-ccw / 90.0)) % 4;
  return ((cw + 4) % 4) * 90;
}

Error NoThumbnail() { return Error::Fixed(ErrNoThumbnail); }

// The frame as packed RGB fitted into side x side; sar widens or narrows it.
Result<RgbFrame> Scale(const AVFrame* f, AVRational sar, int side) {
  double w = f->width, h = f->height;
  // A non-square sample aspect stretches the width: 720×480 at 32:27 becomes about 853×480.
  if (sar.num > 0 && sar.den > 0) w = w * sar.num / sar.den;
  // Never enlarges, since the scale is capped at 1: for 853×480 and side 256 the scale is 0.3 and
  // the output 256×144.
  const double scale = std::min(1.0, std::min(side / w, side / h));
  RgbFrame out;
  // Rounded to nearest, with one pixel as the floor so a very thin frame still has an output.
  out.width = std::max(1, static_cast<int>(w * scale + 0.5));
  out.height = std::max(1, static_cast<int>(h * scale + 0.5));
  SwsContext* sws = sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), out.width,
                                   out.height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  if (!sws) return Fail("video frame: unsupported pixel format");
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(out.pixels.data()), nullptr, nullptr, nullptr};
  int stride[4] = {out.width * 3, 0, 0, 0};
  // Packed RGB24 uses a single plane of three bytes per pixel.
  sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
  sws_freeContext(sws);
  return out;
}

}  // namespace

Result<RgbFrame> VideoFrame(int fd, int side, int64_t maxPixels, std::chrono::steady_clock::time_point deadline) {
  // This sets libav's log level for the whole process, not just this call.
  av_log_set_level(AV_LOG_QUIET);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(std::string("stat video: ") + std::strerror(errno));
  // The IO context points at this reader, so it must outlast dm; dm is declared after it and so is
  // destroyed first.
  FdReader reader{fd, 0, static_cast<int64_t>(st.st_size), deadline};

  Demuxer dm;
  dm.fmt = avformat_alloc_context();
  auto* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  dm.io = avio_alloc_context(buf, kIoBuffer, 0, &reader, &FdReader::Read, nullptr, &FdReader::Seek);
  if (!dm.fmt || !dm.io) {
    // When only the format context failed, buf already belongs to dm.io and is freed with it.
    if (!dm.io) av_free(buf);
    return Fail("video: out of memory");
  }
  dm.fmt->pb = dm.io;
  // Marks the IO as the caller's, so closing the input leaves dm.io for the Demuxer to free.
  dm.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  dm.fmt->interrupt_callback = {&FdReader::Interrupt, &reader};
  if (avformat_open_input(&dm.fmt, nullptr, nullptr, nullptr) < 0) {
    dm.fmt = nullptr;  // freed by the failed open
    // Only the interrupt flag tells a timed-out open from a file no demuxer recognises.
    if (reader.timedOut) return Fail(Error("thumbnail took too long", ErrorKind::Timeout));
    return Fail(NoThumbnail());
  }
  const std::string_view container = dm.fmt->iformat->name;
  // The probed demuxer's name must equal one listed entry exactly.
  if (std::find(kContainers.begin(), kContainers.end(), container) == kContainers.end()) return Fail(NoThumbnail());
  if (avformat_find_stream_info(dm.fmt, nullptr) < 0) return Fail(NoThumbnail());

  const AVCodec* codec = nullptr;
  const int si = av_find_best_stream(dm.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (si < 0 || !codec) return Fail(NoThumbnail());
  AVStream* stream = dm.fmt->streams[si];
  if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) return Fail(NoThumbnail());  // cover art of audio
  const AVCodecParameters* par = stream->codecpar;
  // Declared dimensions are checked before decoding, multiplied in 64 bits so that 70000×70000
  // cannot overflow an int.
  if (int64_t{par->width} * par->height > maxPixels) return Fail(Error::Fixed(ErrTooManyPixels));

  Decoder dec;
  dec.ctx = avcodec_alloc_context3(codec);
  if (!dec.ctx || !dec.pkt || !dec.frame) return Fail("video: out of memory");
  if (avcodec_parameters_to_context(dec.ctx, par) < 0) return Fail(NoThumbnail());
  dec.ctx->thread_count = 1;  // generations run side by side already
  if (avcodec_open2(dec.ctx, codec, nullptr) < 0) return Fail(NoThumbnail());

  // About a tenth in; the key frame before that is good enough.
  if (dm.fmt->duration > 0) {
    // With stream -1 the target is in AV_TIME_BASE units: a 60-second file starting at 0 aims at 6
    // seconds. On failure the start is tried, and a failure there is ignored.
    const int64_t target = dm.fmt->duration / 10 + (dm.fmt->start_time != AV_NOPTS_VALUE ? dm.fmt->start_time : 0);
    if (av_seek_frame(dm.fmt, -1, target, AVSEEK_FLAG_BACKWARD) < 0) (void)av_seek_frame(dm.fmt, -1, 0, AVSEEK_FLAG_BACKWARD);
  }

  // Once the demuxer runs out, a null packet asks the decoder to flush the frames it holds.
  bool draining = false;
  for (int packets = 0; packets < kMaxPackets; ++packets) {
    // Checked each round, so the deadline also bounds the decoding work between reads.
    if (FdReader::Interrupt(&reader)) return Fail(Error("thumbnail took too long", ErrorKind::Timeout));
    if (!draining) {
      int rc = av_read_frame(dm.fmt, dec.pkt);
      if (rc < 0) {
        draining = true;
        avcodec_send_packet(dec.ctx, nullptr);
      } else {
        // Packets of other streams are dropped; a refused packet is ignored and the round still
        // tries to receive.
        if (dec.pkt->stream_index == si) avcodec_send_packet(dec.ctx, dec.pkt);
        av_packet_unref(dec.pkt);
      }
    }
    int rc = avcodec_receive_frame(dec.ctx, dec.frame);
    if (rc == 0) {
      // The decoded size is checked again, as it can differ from the declared one.
      if (int64_t{dec.frame->width} * dec.frame->height > maxPixels) return Fail(Error::Fixed(ErrTooManyPixels));
      // The frame's own aspect comes first; the stream's is used when the frame gives none.
      AVRational sar = dec.frame->sample_aspect_ratio.num ? dec.frame->sample_aspect_ratio : stream->sample_aspect_ratio;
      auto out = Scale(dec.frame, sar, side);
      if (out) out->clockwise = ClockwiseTurn(stream);
      return out;
    }
    // EOF means the decoder is fully drained; while draining, anything but EAGAIN ends the loop,
    // and otherwise EAGAIN means another packet is needed.
    if (rc == AVERROR_EOF || (draining && rc != AVERROR(EAGAIN))) break;
  }
  if (reader.timedOut) return Fail(Error("thumbnail took too long", ErrorKind::Timeout));
  return Fail(NoThumbnail());
}

}  // namespace pelmor::media

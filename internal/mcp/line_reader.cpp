#include "internal/mcp/line_reader.hpp"

#include <poll.h>

#include <string_view>
#include <utility>

#include "internal/mcp/server.hpp"

namespace quinda::mcp {

namespace {

// What a held line takes: the memory it grew into while it was read.
size_t heldSize(const std::optional<std::string>& line) {
  return line ? line->capacity() : 0;
}

}  // namespace

bool LineReader::full() const {
  return !lines_.empty() &&
         (heldBytes_ >= bounds_.maxHeldBytes || lines_.size() >= bounds_.maxHeldLines);
}

void LineReader::hold(std::optional<std::string> line, MessageScan scan) {
  const size_t size = heldSize(line) + scan.Kept();
  lines_.push_back(held{std::move(line), std::move(scan)});
  heldBytes_ += size;
}

void LineReader::Run() {
  try {
    read();
  } catch (const std::exception& e) {
    // Memory, most likely: the session ends as at a read error, one
    // without a text when there is no memory even for that.
    std::lock_guard lock(mu_);
    try {
      readErr_ = Error::Msg(std::string("mcp: reading the transport: ") + e.what());
    } catch (...) {
    }
    eof_ = true;
    arrived_.notify_all();
  }
}

void LineReader::read() {
  partialLine line;
  char buf[65536];
  for (;;) {
    if (!awaitRead()) return;
    auto n = in_.Read(buf, sizeof buf);
    std::lock_guard lock(mu_);
    if (!n || *n == 0) {
      endInput(n, line);
      return;
    }
    cutLines(std::string_view(buf, *n), line);
    arrived_.notify_all();
    if (stop_) return;
  }
}

bool LineReader::awaitRead() {
  {
    // Back-pressure: nothing more is read while the loop has enough to do.
    std::unique_lock lock(mu_);
    taken_.wait(lock, [this] { return stop_ || !full(); });
    if (stop_) return false;
  }
  if (auto fd = in_.Descriptor()) {
    // Wait in steps so that stop is seen while no input comes.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return false;
      }
      pollfd p{*fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 0) break;
    }
  }
  return true;
}

void LineReader::endInput(const Result<size_t>& n, partialLine& line) {
  if (!n) {
    readErr_ = n.error();
  } else if (line.skipping) {
    hold(std::nullopt, std::move(line.scan));
  } else if (!line.text.empty()) {
    hold(std::move(line.text), std::move(line.scan));
  }
  eof_ = true;
  arrived_.notify_all();
}

void LineReader::cutLines(std::string_view chunk, partialLine& line) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    line.scan.Feed(piece);
    if (!line.skipping) {
      if (line.text.size() + piece.size() > bounds_.maxLineBytes) {
        line.skipping = true;
        line.text = std::string();  // gives its memory back
      } else {
        line.text.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    // A line over the cap is held, as nothing, once its end shows the
    // whole of it to the scan.
    hold(line.skipping ? std::nullopt : std::optional(std::exchange(line.text, std::string())),
         std::exchange(line.scan, MessageScan()));
    line.skipping = false;
    chunk.remove_prefix(nl + 1);
  }
}

void LineReader::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  taken_.notify_all();
}

std::optional<LineReader::Line> LineReader::Next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  arrived_.wait_for(lock, wait, [this] { return !lines_.empty() || eof_ || woken_; });
  woken_ = false;
  if (lines_.empty()) {
    if (!eof_) return std::nullopt;
    return Line{Line::End, {}};
  }
  held line = std::move(lines_.front());
  lines_.pop_front();
  heldBytes_ -= heldSize(line.text) + line.scan.Kept();
  taken_.notify_all();
  if (!line.text) return Line{Line::TooLong, {}, std::move(line.scan)};
  return Line{Line::Text, std::move(*line.text), std::move(line.scan)};
}

void LineReader::Wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  arrived_.notify_all();
}

Error LineReader::ReadError() {
  std::lock_guard lock(mu_);
  return readErr_;
}

size_t LineReader::HeldBytes() {
  std::lock_guard lock(mu_);
  return heldBytes_;
}

size_t LineReader::HeldLines() {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace quinda::mcp

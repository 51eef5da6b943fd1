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

void LineReader::hold(std::optional<std::string> line) {
  heldBytes_ += heldSize(line);
  lines_.push_back(std::move(line));
}

void LineReader::Run() {
  try {
    read();
  } catch (const std::exception& e) {
    // Memory, most likely: the session ends as at a read error.
    std::lock_guard lock(mu_);
    readErr_ = Error::Msg(std::string("mcp: reading the transport: ") + e.what());
    eof_ = true;
    arrived_.notify_all();
  }
}

void LineReader::read() {
  std::string partial;
  bool skipping = false;  // inside a line over the cap
  char buf[65536];
  for (;;) {
    {
      // Back-pressure: nothing more is read while the loop has enough to do.
      std::unique_lock lock(mu_);
      taken_.wait(lock, [this] { return stop_ || !full(); });
      if (stop_) return;
    }
    if (auto fd = in_.Descriptor()) {
      // Wait in steps so that stop is seen while no input comes.
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (stop_) return;
        }
        pollfd p{*fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 0) break;
      }
    }
    auto n = in_.Read(buf, sizeof buf);
    std::lock_guard lock(mu_);
    if (!n || *n == 0) {
      if (!n) {
        readErr_ = n.error();
      } else if (!partial.empty() && !skipping) {
        hold(std::move(partial));
      }
      eof_ = true;
      arrived_.notify_all();
      return;
    }
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        if (partial.size() + piece.size() > bounds_.maxLineBytes) {
          skipping = true;
          partial = std::string();  // gives its memory back
          hold(std::nullopt);
        } else {
          partial.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) hold(std::exchange(partial, std::string()));
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
    arrived_.notify_all();
    if (stop_) return;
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
  std::optional<std::string> text = std::move(lines_.front());
  lines_.pop_front();
  heldBytes_ -= heldSize(text);
  taken_.notify_all();
  if (!text) return Line{Line::TooLong, {}};
  return Line{Line::Text, std::move(*text)};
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

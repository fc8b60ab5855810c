// A WebSocket connection: its send queue, and its reads and writes on the I/O thread.
#include "httpserver/ws_session.h"

#include <boost/asio/buffer.hpp>

#include <exception>

#include "base/log.h"

namespace httpserver {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// True means that the message was queued, not that it was sent.
bool WsSession::sendText(std::string message) {
  bool overflow = false;
  bool postWrite = false;
  {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    // The message being written has already left queue_, so it does not count towards cap_.
    if (queue_.size() >= cap_) {
      overflow = true;  // the peer stopped reading
      closed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(std::move(message));
      // Only the call that finds no write chain running starts one. Test and set share one lock,
      // so two senders cannot both start a chain; the stream allows a single write at a time.
      postWrite = !writing_;
      writing_ = true;
    }
  }
  auto self = shared_from_this();
  if (overflow) {
    host_->post([self] { self->fail(); });
    return false;
  }
  if (postWrite && !host_->post([self] { self->writeNext(); })) {
    base::MutexLock lk(mu_);
    closed_ = true;
    queue_.clear();
    return false;
  }
  return true;
}

void WsSession::start(std::function<void()> onClosed) {
  auto self = shared_from_this();
  auto run = [self, onClosed]() mutable {
    // The connection may have ended before this task ran. fail found no callback then, so it is
    // called here.
    if (self->finished_) {
      if (onClosed) invoke(onClosed);
      return;
    }
    self->onClosed_ = std::move(onClosed);
    self->readNext();
  };
  if (!host_->post(run)) {
    {
      base::MutexLock lk(mu_);
      closed_ = true;
    }
    if (onClosed) invoke(onClosed);
  }
}

void WsSession::close() {
  {
    base::MutexLock lk(mu_);
    closed_ = true;
  }
  auto self = shared_from_this();
  host_->post([self] { self->fail(); });
}

void WsSession::fail() {
  // A read and a write can both fail, and close can come on top; only the first call does the
  // work, so onClosed_ runs once.
  if (finished_) return;
  finished_ = true;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    queue_.clear();
  }
  beast::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  // Closing ends pending operations with an error; their handlers hold the session and call fail
  // again, which returns at once.
  ws_.next_layer().close(ec);
  host_->forgetSession(this);
  auto cb = std::move(onClosed_);
  onClosed_ = nullptr;
  if (cb) invoke(cb);
}

void WsSession::invoke(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    base::logf("websocket: close hook failed: {}", base::exception_text(std::current_exception()));
  }
}

bool WsSession::isClosed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

void WsSession::writeNext() {
  if (finished_) return;
  {
    base::MutexLock lk(mu_);
    if (queue_.empty()) {
      // Cleared under the lock that saw the queue empty, so the next sendText starts a new chain.
      writing_ = false;
      return;
    }
    // The write only refers to its bytes, so they stay in current_ until the handler runs.
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  ws_.text(true);
  auto self = shared_from_this();
  ws_.async_write(asio::buffer(current_), [self](beast::error_code ec, std::size_t) {
    if (ec) return self->fail();
    self->writeNext();
  });
}

void WsSession::readNext() {
  if (finished_) return;
  auto self = shared_from_this();
  ws_.async_read_some(rbuf_, 64 * 1024, [self](beast::error_code ec, std::size_t) {
    if (ec) return self->fail();
    self->rbuf_.consume(self->rbuf_.size());  // the peer's messages mean nothing here
    self->readNext();
  });
}

}  // namespace detail
}  // namespace httpserver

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

bool WsSession::send_text(std::string message) {
  bool overflow = false;
  bool post_write = false;
  {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    if (queue_.size() >= cap_) {
      overflow = true;  // the peer stopped reading
      closed_ = true;
      queue_.clear();
    } else {
      queue_.push_back(std::move(message));
      post_write = !writing_;
      writing_ = true;
    }
  }
  auto self = shared_from_this();
  if (overflow) {
    host_->post([self] { self->fail(); });
    return false;
  }
  if (post_write && !host_->post([self] { self->write_next(); })) {
    base::MutexLock lk(mu_);
    closed_ = true;
    queue_.clear();
    return false;
  }
  return true;
}

void WsSession::start(std::function<void()> on_closed) {
  auto self = shared_from_this();
  auto run = [self, on_closed]() mutable {
    if (self->finished_) {
      if (on_closed) invoke(on_closed);
      return;
    }
    self->on_closed_ = std::move(on_closed);
    self->read_next();
  };
  if (!host_->post(run)) {
    {
      base::MutexLock lk(mu_);
      closed_ = true;
    }
    if (on_closed) invoke(on_closed);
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
  if (finished_) return;
  finished_ = true;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    queue_.clear();
  }
  beast::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
  host_->forget_session(this);
  auto cb = std::move(on_closed_);
  on_closed_ = nullptr;
  if (cb) invoke(cb);
}

void WsSession::invoke(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    base::logf("websocket: close hook failed: {}", base::exception_text(std::current_exception()));
  }
}

bool WsSession::is_closed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

void WsSession::write_next() {
  if (finished_) return;
  {
    base::MutexLock lk(mu_);
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
  ws_.text(true);
  auto self = shared_from_this();
  ws_.async_write(asio::buffer(current_), [self](beast::error_code ec, std::size_t) {
    if (ec) return self->fail();
    self->write_next();
  });
}

void WsSession::read_next() {
  if (finished_) return;
  auto self = shared_from_this();
  ws_.async_read_some(rbuf_, 64 * 1024, [self](beast::error_code ec, std::size_t) {
    if (ec) return self->fail();
    self->rbuf_.consume(self->rbuf_.size());  // the peer's messages mean nothing here
    self->read_next();
  });
}

}  // namespace detail
}  // namespace httpserver

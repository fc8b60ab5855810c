// A WebSocket connection of the server (net_server.cpp makes it after the opening handshake);
// not for use outside the package.
//
// Threads: all of a session's I/O runs on the server's I/O thread, so each connection has one
// reader and one writer. sendText and close may come from any thread: they queue under the
// session's own lock and post the work to the I/O thread. The session's lock and the server's
// are never held together.
#pragma once

// The library's false alarms that net_server.cpp silences come from these headers too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <utility>  // before Asio: Boost 1.74's Asio needs std::exchange without including it

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "httpserver/net.h"

namespace httpserver {
namespace detail {

// What a session needs of the server it runs in. The server outlives its sessions: each holds
// it, and with it the I/O context its stream runs on.
class WsHost {
 public:
  // Queues fn on the I/O thread; false once serving has ended.
  virtual bool post(std::function<void()> fn) = 0;
  // The session ended (on the I/O thread): the server lets go of it.
  virtual void forgetSession(const void* session) = 0;

 protected:
  ~WsHost() = default;
};

class WsSession final : public WsConn, public std::enable_shared_from_this<WsSession> {
 public:
  // cap: the most messages queued for sending; one more and the peer is taken to have stopped
  // reading, and the connection ends.
  WsSession(std::shared_ptr<WsHost> host, boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws,
            std::size_t cap)
      : host_(std::move(host)), ws_(std::move(ws)), cap_(cap) {}

  bool sendText(std::string message) override EXCLUDES(mu_);
  void start(std::function<void()> onClosed) override EXCLUDES(mu_);
  void close() override EXCLUDES(mu_);
  bool closed() const override { return isClosed(); }

  // Ends the connection; on the I/O thread.
  void fail() EXCLUDES(mu_);

 private:
  static void invoke(const std::function<void()>& fn);
  bool isClosed() const EXCLUDES(mu_);
  void writeNext() EXCLUDES(mu_);
  void readNext();

  std::shared_ptr<WsHost> host_;  // first: outlives the stream
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::size_t cap_;

  mutable base::Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;

  // Only on the I/O thread:
  bool finished_ = false;
  std::function<void()> onClosed_;
  std::string current_;
  boost::beast::flat_buffer rbuf_;
};

}  // namespace detail
}  // namespace httpserver

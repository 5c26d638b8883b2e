#pragma once
// Both stand-ins keep their state on one I/O thread; their public calls run there and wait.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

namespace peers {

// Run `fn` on the thread that runs `ioc` and wait until it has run.
template <class F>
void RunOnIo(boost::asio::io_context& ioc, F&& fn) {
  std::promise<void> done;
  boost::asio::post(ioc, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace peers

// For code on an event loop (Asio's own, so included only where Asio is): a blocking job run on a worker
// thread, awaited without holding the loop. The coroutine goes on on its own loop with the job's result.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/workers.hpp"

namespace quillon::platform {

// `fallback` is the result when no thread can be had for the job, or when the job throws: the coroutine
// is resumed whatever happens on the worker.
template <class Result, class Job>
boost::asio::awaitable<Result> onWorker(Job job, Result fallback) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [](auto handler, Job work, Result otherwise) {
        auto executor = asio::get_associated_executor(handler);
        auto done = [executor, handler = std::move(handler)](Result result) mutable {
          asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        auto shared = std::make_shared<decltype(done)>(std::move(done));
        const bool started = runOnWorker([work = std::move(work), otherwise, shared]() mutable {
          Result result = otherwise;
          try {
            result = work();
          } catch (...) {
          }
          (*shared)(std::move(result));
        });
        if (!started) (*shared)(std::move(otherwise));
      },
      asio::use_awaitable, std::move(job), std::move(fallback));
}

}  // namespace quillon::platform

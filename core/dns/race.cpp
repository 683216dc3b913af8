#include "dns/race.hpp"

#include "common/log/log.hpp"
#include "dns/clients.hpp"

#include <mutex>
#include <optional>
#include <tuple>

namespace krav::dns {

namespace {

// What one client's reply is worth: the reply, checked and trimmed to the
// records of the name asked and its CNAME chain, or why it is not taken.
Error checkReply(Result<Msg>& reply, const Msg& query) {
  if (!reply.ok()) return reply.error();
  if (!sameQuestion(query, *reply)) return ErrQuestionMismatch();
  // Every client's reply passes here: only the records of the name asked
  // and its CNAME chain reach the cache and the dialers.
  keepAskedRecords(*reply, query);
  if (int rc = reply->Rcode(); rc == RcodeServerFailure || rc == RcodeRefused)
    return Error::New("server failure: " + RcodeString(rc));
  return Error();
}

// The picker: the first result and the first error of the started tasks.
struct Picker {
  std::mutex mu;
  std::optional<Msg> result;
  Error err;
  int running = 0;
  CancelFunc cancel;
  std::shared_ptr<AsyncSemaphore> done = std::make_shared<AsyncSemaphore>(0);
};

awaitable<void> RaceOne(std::shared_ptr<Picker> picker, ContextPtr ctx, ClientPtr client,
                        std::shared_ptr<const Msg> query, std::string domain, std::string type) {
  log::Debugln("[DNS] resolve {} {} from {}", domain, type, client->Address());
  auto reply = co_await client->ExchangeContext(ctx, *query);
  Error err = checkReply(reply, *query);
  if (!err && log::detail::Wanted(log::LogLevel::DEBUG))
    log::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*reply), client->Address());
  bool last;
  {
    std::lock_guard l(picker->mu);
    if (err) {
      if (!picker->err) picker->err = err;
    } else if (!picker->result) {
      picker->result = std::move(*reply);
      picker->cancel(Error());
    }
    last = --picker->running == 0;
  }
  if (last) picker->done->Release();
}

}  // namespace

std::string TrimDots(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

namespace {

// The one name server of a list, asked in the caller's task: no picker, no
// second task and, when the caller's deadline comes first anyway, no
// context of its own.
awaitable<Result<RaceResult>> exchangeOne(ContextPtr ctx, ClientPtr client, const Msg& query) {
  const bool wanted = log::detail::Wanted(log::LogLevel::DEBUG);
  std::string domain = wanted ? TrimDots(query.FirstQuestion().Name) : std::string();
  if (wanted) log::Debugln("[DNS] resolve {} {} from {}", domain, TypeString(query.FirstQuestion().Qtype), client->Address());
  ContextPtr bound = ctx;
  CancelFunc cancel;
  const auto limit = Clock::now() + QueryTimeout;
  if (auto d = ctx->Deadline(); !d || *d > limit) std::tie(bound, cancel) = Context::WithDeadline(ctx, limit);
  auto reply = co_await client->ExchangeContext(bound, query);
  if (cancel) cancel(Error());
  if (Error err = checkReply(reply, query))
    co_return wrapf(err, "all DNS requests failed, first error: {}", err);
  if (wanted) log::Debugln("[DNS] {} --> {} from {}", domain, msgToLogString(*reply), client->Address());
  co_return RaceResult{std::move(*reply), true};
}

}  // namespace

awaitable<Result<RaceResult>> batchExchange(ContextPtr ctx, const ClientList& clients, const Msg& query) {
  {
    ClientPtr only;
    size_t count = 0;
    for (const auto& c : clients)
      if (c) {
        only = c;
        ++count;
      }
    if (count == 1 && !dynamic_cast<const rcodeClient*>(only.get())) {
      auto one = co_await exchangeOne(ctx, only, query);
      co_return one;
    }
  }
  auto [pctx, cancel] = Context::WithTimeout(ctx, QueryTimeout);
  auto picker = std::make_shared<Picker>();
  picker->cancel = cancel;
  auto q = query.FirstQuestion();
  std::string domain = TrimDots(q.Name);
  std::string type = TypeString(q.Qtype);
  std::shared_ptr<const Msg> shared;
  // One name server: its exchange runs in this task, on this thread, with
  // no task and wake-up of its own.
  size_t racing = 0;
  for (const auto& c : clients)
    if (c) ++racing;
  // The launcher holds one count of its own until every task is started:
  // a task that fails before the next one starts must not bring the count
  // to zero and end the wait with no reply.
  {
    std::lock_guard l(picker->mu);
    picker->running = 1;
  }
  for (const auto& c : clients) {
    if (!c) continue;
    if (dynamic_cast<const rcodeClient*>(c.get())) {
      auto reply = co_await c->ExchangeContext(pctx, query);
      cancel(Error());
      if (!reply.ok()) co_return reply.error();
      co_return RaceResult{std::move(*reply), false};
    }
    if (!shared) shared = std::make_shared<const Msg>(query);
    {
      std::lock_guard l(picker->mu);
      ++picker->running;
    }
    if (racing == 1) {
      co_await RaceOne(picker, pctx, c, shared, domain, type);
      continue;
    }
    Spawn(RaceOne(picker, pctx, c, shared, domain, type), "dns-race");
  }
  bool wait;
  {
    std::lock_guard l(picker->mu);
    wait = --picker->running > 0;
  }
  if (wait) {
    Status waited = co_await picker->done->Acquire();
    if (!waited.ok()) {
      cancel(waited.error());
      co_return waited.error();
    }
  }
  cancel(Error());
  std::lock_guard l(picker->mu);
  if (picker->result) co_return RaceResult{std::move(*picker->result), true};
  if (picker->err) co_return wrapf(picker->err, "all DNS requests failed, first error: {}", picker->err);
  co_return Error::New("all DNS requests failed");
}

}  // namespace krav::dns

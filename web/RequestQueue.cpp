/*
 * Hands out waiting jobs class by class, and within a class one per client in rotation, while a
 * time balance decides when the two lower classes may run. A job enters through push(), leaves
 * through take() or remove(), and its cost comes back through charge() once known. Each waiting
 * job stands in two places, its class's turns and `waiting_`, which must change together. The
 * balance may go negative, and the passing of time pays it back.
 */
#include "web/RequestQueue.h"

#include <algorithm>
#include <string>

RequestQueue::RequestQueue(Budget budget, Clock::time_point now)
    : budget_(budget)
    , balanceSeconds_(std::chrono::duration<double>(budget.burst).count())
    , refilledAt_(now)
{
}

// A client joins the turn order only with its first waiting job, so it holds one place however
// many jobs it adds.
void RequestQueue::Turns::push(JobId job, const PeerAddress::Key& client)
{
    auto& queue = jobs[client];
    if (queue.empty())
        order.push_back(client);
    queue.push_back(job);
}

// With client A holding jobs 1 and 2 and client B holding job 3, successive calls give 1, 3, 2.
std::optional<RequestQueue::JobId> RequestQueue::Turns::next()
{
    if (order.empty())
        return std::nullopt;
    // A copy, because pop_front() destroys the element while the key is still needed below.
    const PeerAddress::Key client = order.front();
    order.pop_front();
    auto found = jobs.find(client);
    const JobId job = found->second.front();
    found->second.pop_front();
    if (found->second.empty())
        jobs.erase(found);
    else
        order.push_back(client); // its next request waits for the others' turns
    return job;
}

bool RequestQueue::Turns::remove(JobId job, const PeerAddress::Key& client)
{
    auto found = jobs.find(client);
    if (found == jobs.end())
        return false;
    auto& queue = found->second;
    const auto at = std::find(queue.begin(), queue.end(), job);
    if (at == queue.end())
        return false;
    queue.erase(at);
    // A client without jobs must lose its place too, or next() would later look up a client that
    // has no entry in `jobs`.
    if (queue.empty()) {
        jobs.erase(found);
        order.erase(std::find(order.begin(), order.end(), client));
    }
    return true;
}

RequestQueue::Turns& RequestQueue::turnsOf(Kind kind) noexcept
{
    switch (kind) {
    case Kind::page: return page_;
    case Kind::operatorControl: return operator_;
    case Kind::sessionControl: return session_;
    case Kind::otherControl: break;
    }
    return other_;
}

// The cast is sound because the other overload changes nothing and this one returns a const
// reference.
const RequestQueue::Turns& RequestQueue::turnsOf(Kind kind) const noexcept
{
    return const_cast<RequestQueue*>(this)->turnsOf(kind);
}

// The id must not be waiting already: a repeat would overwrite its entry in `waiting_` yet stand
// twice in the turns.
void RequestQueue::push(JobId job, Kind kind, const PeerAddress::Key& client)
{
    waiting_[job] = Waiting{kind, client};
    turnsOf(kind).push(job, client);
}

// A time not after the last refill adds nothing. With a share of 0.2, one second adds 0.2 s, which
// a burst of 0.1 s cuts to 0.1 s when capped.
void RequestQueue::refill(Clock::time_point now, bool capped)
{
    if (now > refilledAt_) {
        balanceSeconds_ += std::chrono::duration<double>(now - refilledAt_).count() * budget_.share;
        refilledAt_ = now;
    }
    // What accrues while a request runs pays for it; only a quiet time is capped.
    if (capped)
        balanceSeconds_ = std::min(balanceSeconds_, std::chrono::duration<double>(budget_.burst).count());
}

std::optional<RequestQueue::JobId> RequestQueue::take(Clock::time_point now, Clock::time_point& retryAt, bool budgeted)
{
    retryAt = Clock::time_point::max();
    std::optional<JobId> job = page_.next();
    if (!job)
        job = operator_.next();
    if (!job && (!session_.empty() || !other_.empty())) {
        refill(now, true);
        // A balance of exactly zero still lets a job start; its cost is taken off afterwards, so
        // one long job can push the balance far below zero.
        if (balanceSeconds_ >= 0.0 || !budgeted) {
            job = session_.next();
            if (!job)
                job = other_.next();
        } else if (budget_.share > 0.0) {
            // A balance of -0.05 s at a share of 0.2 needs 0.25 s to reach zero. The extra 100
            // microseconds keep rounding from waking the caller just too early. With a share of
            // zero `retryAt` stays at max(), as no time would refill the balance.
            retryAt = now
                + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(-balanceSeconds_ / budget_.share))
                + std::chrono::microseconds(100);
        }
    }
    if (job)
        waiting_.erase(*job);
    return job;
}

bool RequestQueue::remove(JobId job)
{
    const auto found = waiting_.find(job);
    if (found == waiting_.end())
        return false;
    turnsOf(found->second.kind).remove(job, found->second.client);
    waiting_.erase(found);
    return true;
}

void RequestQueue::charge(Kind kind, std::chrono::nanoseconds used, Clock::time_point now)
{
    if (kind == Kind::page)
        return;
    // Uncapped: from 0.1 s, a job that used 1 s over one second at a share of 0.2 leaves -0.7 s; a
    // cap here would leave -0.9 s.
    refill(now, false);
    balanceSeconds_ -= std::chrono::duration<double>(used).count();
}

std::string RequestQueue::checkInvariant() const
{
    std::size_t queued = 0;
    for (const Kind kind : {Kind::page, Kind::operatorControl, Kind::sessionControl, Kind::otherControl}) {
        const Turns& turns = turnsOf(kind);
        if (turns.order.size() != turns.jobs.size())
            return "a class's turn order and its clients differ in number";
        for (const auto& client : turns.order) {
            const auto found = turns.jobs.find(client);
            if (found == turns.jobs.end() || found->second.empty())
                return "a client in turn has no job waiting";
            if (std::count(turns.order.begin(), turns.order.end(), client) != 1)
                return "a client takes more than one place in a turn order";
            for (const JobId job : found->second) {
                const auto waiting = waiting_.find(job);
                if (waiting == waiting_.end() || waiting->second.kind != kind || !(waiting->second.client == client))
                    return "job " + std::to_string(job) + " is in turn but not waiting as such";
                ++queued;
            }
        }
    }
    // The loops find jobs in turn that are not waiting; the totals also show a job that waits but
    // is in no turn.
    if (queued != waiting_.size())
        return "jobs waiting: " + std::to_string(waiting_.size()) + ", in turn: " + std::to_string(queued);
    return {};
}

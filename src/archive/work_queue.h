#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vaultry {

// Worker threads taking jobs from one queue, for the deflate pools. Each worker runs a loop of
// its owner's, so it can keep state of its own (a compressor) from one job to the next:
//   while (auto job = queue.next()) { ...; queue.finish([&] { job->done = true; }); }
// A job's results are marked under the queue's lock, and the owner waits under the same lock,
// so what a worker wrote before finish() is what the owner reads after waitUntil().
// The owner declares the queue after everything its loop uses: the queue goes first and joins
// its workers before those members go.
template <class Job> class WorkQueue {
public:
    WorkQueue() = default;
    ~WorkQueue() { stop(); }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Starts `threads` workers (at least one), each running `loop`.
    void start(unsigned threads, const std::function<void()>& loop) {
        threads = std::max(1u, threads);
        for (unsigned i = 0; i < threads; ++i)
            m_workers.emplace_back(loop);
    }
    unsigned threads() const { return static_cast<unsigned>(m_workers.size()); }

    void submit(std::shared_ptr<Job> job) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    // For a worker: the next job, or null once the queue is stopping.
    std::shared_ptr<Job> next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return nullptr;
        std::shared_ptr<Job> job = std::move(m_queue.front());
        m_queue.pop_front();
        return job;
    }

    // For a worker: `mark` records a job's end under the lock, and every waiter looks again.
    template <class Mark> void finish(Mark&& mark) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            mark();
        }
        m_changed.notify_all();
    }

    // For the owner: waits until `ready` holds; it is read under the lock finish() marks under.
    template <class Ready> void waitUntil(Ready&& ready) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, ready);
    }
    // For the owner: what `read` returns, read under that lock.
    template <class Read> auto locked(Read&& read) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return read();
    }

    // Drops the jobs not yet taken and joins the workers; a job under way is finished first.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
            m_queue.clear();
        }
        m_wake.notify_all();
        for (std::thread& worker : m_workers)
            worker.join();
        m_workers.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;    // a job came, or the queue stops
    std::condition_variable m_changed; // a job ended
    std::deque<std::shared_ptr<Job>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

} // namespace vaultry

// Timer list and timer thread.

#include "base/timers.h"

#include <unistd.h>

#include "base/global.h"
#include "log/log.h"

namespace {

void insert_sorted(TIMERS* list, TIMER_ENTRY entry) {
    // After every entry due at the same time or earlier: equal times keep
    // their insertion order.
    auto it = list->entries.begin();
    while (it != list->entries.end() && it->due <= entry.due) ++it;
    list->entries.insert(it, entry);
}

}  // namespace

TIMERS* timers_init() { return new TIMERS(); }

int timers_add(TIMERS* list, int interval, int repeat, void (*function)(void*), void* argument) {
    int id;
    {
        std::lock_guard<std::mutex> guard(list->lock);
        TIMER_ENTRY e;
        e.id = id = list->next_id++;
        e.interval = interval;
        e.due = time(nullptr) + interval;
        e.repeat = repeat;
        e.function = function;
        e.argument = argument;
        insert_sorted(list, e);
    }
    putlog(LOG_DEBUG, "added timer %d", id);
    return id;
}

void timers_remove(TIMERS* list, int id) {
    std::lock_guard<std::mutex> guard(list->lock);
    list->entries.remove_if([id](const TIMER_ENTRY& e) { return e.id == id; });
}

void timers_check(TIMERS* list) { timers_check(list, time(nullptr)); }

void timers_check(TIMERS* list, time_t now) {
    std::lock_guard<std::mutex> guard(list->lock);
    while (!list->entries.empty() && list->entries.front().due <= now) {
        TIMER_ENTRY e = list->entries.front();
        e.function(e.argument);
        list->entries.pop_front();
        if (e.repeat & TIMER_REPEAT) {
            // A timer that overran its interval runs again one second after
            // it returned, never in a burst of catch-up runs.
            time_t after = time(nullptr);
            if (after < now) after = now;
            e.due = e.due + e.interval;
            if (e.due < after + 1) e.due = after + 1;
            insert_sorted(list, e);
        }
    }
}

void* timer_thread(void*) {
    for (;;) {
        sleep(1);
        timers_check(global->timers.get());
    }
    return nullptr;
}

#pragma once
// The timer list: periodic and one-shot jobs run once a second by the timer
// thread. The list mutex is held while a timer function runs, so a timer
// function must not add or remove timers.

#include <ctime>
#include <list>
#include <mutex>

struct TIMER_ENTRY {
    int id = 0;
    int interval = 0;   // seconds
    time_t due = 0;
    int repeat = 0;     // bit 1 set: periodic
    void (*function)(void*) = nullptr;
    void* argument = nullptr;
};

struct TIMERS {
    std::mutex lock;
    int next_id = 0;                 // guarded by lock
    std::list<TIMER_ENTRY> entries;  // guarded by lock; sorted by due time
};

constexpr int TIMER_REPEAT = 1;

TIMERS* timers_init();
// Adds a timer due `interval` seconds from now; returns its id.
int timers_add(TIMERS* list, int interval, int repeat, void (*function)(void*), void* argument);
void timers_remove(TIMERS* list, int id);
// Runs every entry due at or before `now` (the current time by default).
void timers_check(TIMERS* list);
void timers_check(TIMERS* list, time_t now);
// Thread body: forever sleep one second and check the process-wide list.
void* timer_thread(void*);

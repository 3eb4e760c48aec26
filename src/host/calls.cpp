// SPDX-License-Identifier: MIT
// The host's calls, each defined from its row of calls.def: every one enters the simulation
// through Call(), the one place that does what each call needs done on its way in.
#include "host/calls.h"
#include "host/host.h"
#include "host/methods.h"
#include "host/registry.h"
#include "host/seam.h"

#include <type_traits>

namespace {

enum class Door { Registry, Other };

// Starts the host (the run's way, unless the preview chose its own before), ends the
// registry session unless the call is the registry's, and turns any exception (a failed
// allocation) into the call's failure value: nothing but a status ever leaves a host call.
// Notes where the process itself ran short of memory, in the call or in the routines since
// the last call, for the preview, whose shortage is its own and not a run's.
template <typename Result, typename Body>
Result Call(Door door, Result failure, Body&& body) noexcept {
    if (sim::AllocationFailed()) {
        sim::NoteShortage(ERROR_NOT_ENOUGH_MEMORY);
    }
    Result result = failure;
    try {
        static_cast<void>(sim::StartHost(sim::kRunMethods)); // already started: as it was
        if (door != Door::Registry) {
            sim::EndRegistrySession();
        }
        result = body();
    } catch (...) {
        sim::NoteShortage(ERROR_NOT_ENOUGH_MEMORY);
    }
    sim::ForgetFailedAllocation();
    return result;
}

} // namespace

// Each row must name a call that host.h declares, with the same type, or this does not
// compile.
#define HOST_CALL(door, failure, Result, name, params, args)                                       \
    static_assert(std::is_same_v<decltype(name), Result params>);                                  \
    Result name params {                                                                           \
        return Call(Door::door, static_cast<Result>(failure),                                      \
                    [&]() -> Result { return sim::name args; });                                   \
    }
#include "host/calls.def"
#undef HOST_CALL

namespace sim {

// The end of the process is the last turn to something else.
void EndAtExit() {
    Call(Door::Other, 0, [] { return 0; });
}

} // namespace sim

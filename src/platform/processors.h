// How many processors this process may run on.
#pragma once

// The processors of this process's affinity mask (sched_getaffinity), fewer
// where a cgroup v2 CPU quota (cpu.max of its cgroup or of one above it)
// allows less than that many processors' time: the quota divided by its
// period, rounded up. At least 1; the online processors when the mask cannot
// be read.
unsigned available_processors();

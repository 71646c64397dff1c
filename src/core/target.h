// The instruction set that the engine's inline functions are compiled for.
//
// A portable build compiles the scanner once for each instruction set it may
// run on, and picks one at run time. Each time, every inline function of the
// engine's headers lands in a namespace named for that instruction set: each
// copy keeps the instructions of its own compilation, and the linker, which
// keeps one out-of-line copy of an inline function for the whole program,
// never hands code built for a wider instruction set to a caller built for a
// narrower one. Types and data stay outside: they are the same in every copy.
#pragma once

#ifndef VELTRANO_TARGET
#define VELTRANO_TARGET isa_build  // the instruction set of the build's own flags
#endif

namespace VELTRANO_TARGET {}
using namespace VELTRANO_TARGET;

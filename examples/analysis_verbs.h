// The verbs of `dalkhost grid` and `dalkhost band`: each verb (calc, info, reclass, ...) lives
// in its own examples/verb_*.cpp and registers itself with DALKHOST_ANALYSIS_VERB, so adding
// one touches no other file. The twin's command takes the analysis window options, every
// verb's options, and refuses an option given to a verb that does not take it.
#pragma once

#include "examples/cli.h"

#include <string>
#include <vector>

namespace dalkhost {

struct AnalysisVerb {
    std::string twin;      // "grid" or "band"
    std::string name;      // "reclass"
    std::string synopsis;  // "reclass IN --ranges 'LO HI:C,...' -o OUT" (after the twin and its window options)
    std::string summary;   // one line
    std::vector<cli::Option> options;  // besides the window options (--ws, --cell, --extent, --mask, -o)
    size_t minArgs = 0;    // positionals after the verb
    size_t maxArgs = 0;
    int (*run)(cli::Context&) = nullptr;  // ctx.Positional(0) is the verb, its arguments follow
};

struct AnalysisVerbRegistrar {
    explicit AnalysisVerbRegistrar(AnalysisVerb (*describe)());
};

// The verbs of one twin, by name.
std::vector<AnalysisVerb> AnalysisVerbs(const std::string& twin);

}  // namespace dalkhost

// describe: a function answering the AnalysisVerb (called once, after static initialisation).
#define DALKHOST_ANALYSIS_VERB(describe) \
    static ::dalkhost::AnalysisVerbRegistrar DALKHOST_CONCAT(s_verb_, __LINE__)(describe)

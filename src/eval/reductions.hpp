// What the readers of all the nodes of a name make of them, kept by
// dimension once made from values that are final, so that every later reader
// takes it instead of reading the name's nodes again (for a name that every
// department reads, that grew with the square of the departments): an
// aggregation of them alone (the sum(@Revenue) of each department's share of
// it), their total, the fact that they were all read (the MANY! of a
// forgotten index), or the list of their values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "eval/flat_map.hpp"
#include "eval/interrupt.hpp"
#include "eval/memo_table.hpp"
#include "eval/types.hpp"

namespace morvax {

class Reductions {
public:
    // From how many nodes a name's reductions are kept: below, reading them
    // again costs about what the lookup does.
    static constexpr std::size_t kFrom = 8;
    // A `how` of no reduction: every node read for its effects alone
    // (kReadAll), or for the list of their values (kListed).
    static constexpr int kReadAll = 33;
    static constexpr int kListed = 34;
    // An aggregation whose arguments read named nodes alone (no children,
    // no right, no total or ratio), so the same at every reader:
    // `sum(@Revenue; @Other)`.
    static constexpr int kAggregated = 35;
    // kFolded + an aggregation: what sum, mult, max or min has made of all
    // the nodes of a name, its first argument, before the others (folds()).
    static constexpr int kFolded = 40;

    // The nodes that read what an aggregation alike gives: worth keeping
    // once a second node reads it. One node reading it in each of its
    // dimensions takes nothing from a kept answer, and aggregations that
    // differ from reader to reader (in an index) would only fill the table.
    struct Readers {
        static constexpr NodePtr kNone = ~NodePtr{0};
        NodePtr first = kNone;
        bool shared = false;
        // Notes that `n` reads it; whether it is worth keeping from now on.
        bool add(NodePtr n) {
            if (first == kNone) first = n;
            shared = shared || first != n;
            return shared;
        }
    };

    struct Key {
        // The name's nodes in the tree's index, or (kAggregated) what every
        // aggregation alike shares: the first of their compiled steps, or
        // the shape of their syntax trees (AggregationShapes).
        const void* what;
        std::uint64_t dimension;
        int how;  // the reduction and who made it: readers that may differ never share one
        bool operator==(const Key&) const = default;
    };
    struct Kept {
        EvalResult result;  // for a total, the sum as a number or the error; MANY! for the rest
        bool uniform;  // whether every node read holds one result in all dimensions
        std::uint32_t list = 0;  // kListed: the list's place (list())
    };

    // When an answer may be kept: no read was cut short (`interrupt`
    // stopped), and none of the targets is being evaluated further out in
    // the key's dimension (on `stack`), whose value there is not yet final.
    // Where the answer's uniform mark comes from the targets' own
    // (`uniformity`), each must have its last answer too, so that a later
    // reader taking it does exactly what reading them would have done.
    struct Keeping {
        const EvalStack& stack;
        const MemoTable* uniformity;
        const Interrupt* interrupt;
        bool errors = true;  // whether an answer that is an error may be kept
    };

    // What a reader of all of `targets` makes of them: the answer an earlier
    // reader left under `key`, else the one `make()` gives now, kept for
    // later readers where `keeping` allows. `uniform` is the reader's mark:
    // make() runs with it set, so that a kept answer carries the mark of
    // these reads alone, and the reader's mark takes it either way. A list
    // make() fills into `list`, where given, is kept with the answer
    // (list() gives it back).
    //
    // `targets` is a span of nodes, or a function that gives each node to
    // its argument until that returns false (and then returns false).
    template <class Targets, class Make>
    Kept take(const Key& key, const Targets& targets, bool& uniform, const Keeping& keeping, Make&& make,
              const EvalNote::List* list = nullptr) {
        if (const Kept* known = kept_.find(key)) {
            uniform = uniform && known->uniform;
            return *known;
        }
        const bool was_uniform = uniform;
        uniform = true;
        Kept made{make(), true};
        made.uniform = uniform;
        uniform = uniform && was_uniform;
        if ((keeping.errors || !made.result.is_error()) && may_keep(key, targets, keeping)) {
            if (list != nullptr) {
                made.list = static_cast<std::uint32_t>(lists_.size());
                lists_.push_back(*list);
            }
            *kept_.try_emplace(key).first = made;
        }
        return made;
    }
    const EvalNote::List& list(const Kept& kept) const { return lists_[kept.list]; }

private:
    template <class Targets>
    static bool may_keep(const Key& key, const Targets& targets, const Keeping& keeping) {
        if (keeping.interrupt != nullptr && keeping.interrupt->stopped()) return false;
        auto final = [&](NodePtr n) {
            return !keeping.stack.is_circular(n, key.dimension) &&
                   (keeping.uniformity == nullptr || keeping.uniformity->uniform_settled(n));
        };
        if constexpr (std::is_convertible_v<const Targets&, std::span<const NodePtr>>) {
            for (const NodePtr n : std::span<const NodePtr>(targets)) {
                if (!final(n)) return false;
            }
            return true;
        } else {
            return targets(final);
        }
    }

    struct Hash {
        std::size_t operator()(const Key& k) const {
            return mix_bits(reinterpret_cast<std::uintptr_t>(k.what) ^ (k.dimension << 40) ^
                            (static_cast<std::uint64_t>(k.how) << 56));
        }
    };
    FlatMap<Key, Kept, Hash> kept_;
    std::vector<EvalNote::List> lists_;
};

}  // namespace morvax

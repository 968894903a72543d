/*
 * Gives the default answers of EvalContext's optional hooks, each built from the pure virtual
 * readers, so a context that overrides none of them still answers.
 */
#include "eval/context.hpp"

#include "eval/evaluator.hpp"

namespace morvax {

EvalNote::List EvalNote::values() const {
    if (const auto* context = std::get_if<const EvalContext*>(&v_)) {
        // A note that refers to a context lists that context's right values only now, into a fresh
        // shared vector.
        return std::make_shared<const std::vector<EvalResult>>((*context)->get_right_values().to_vector());
    }
    return std::get<List>(v_);
}

EvalNote EvalContext::get_right_value(std::size_t index) const {
    const ResultList values = get_right_values();
    return extract_indexed_value(values, index);
}

EvalResult EvalContext::get_first_right_value() const {
    for (const EvalResult& r : get_right_values()) {
        if (!r.is_empty()) return r;
    }
    return EvalResult::empty();
}

EvalResult EvalContext::reduce_named(std::string_view name, bool across, int how, Reduce reduce) const {
    // The default keeps nothing and reduces afresh on each call.
    return reduce(how, across ? get_cross_dimensional_values(name, {}) : get_reference_value(name, {}));
}

}  // namespace morvax

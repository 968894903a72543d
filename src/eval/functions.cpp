// The ten functions and nine aggregations.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <vector>

#include "eval/evaluator.hpp"
#include "eval/reductions.hpp"

namespace morvax {
namespace {

EvalNote fail(EvalError e) { return EvalResult::error(e); }
EvalNote number(double x) { return EvalResult::number(x); }

// 10 to the integer power n by repeated squaring, as the rounding function
// defines its factor.
double power_of_ten(std::int64_t n) {
    // Takes the magnitude of n; each set bit multiplies in the matching squared power, e.g. n = 5
    // (binary 101) gives 10 * 10^4 = 10^5.
    std::uint64_t bits = n < 0 ? static_cast<std::uint64_t>(-n) : static_cast<std::uint64_t>(n);
    double r = 1;
    double b = 10;
    while (bits != 0) {
        if (bits & 1) r *= b;
        b *= b;
        bits >>= 1;
    }
    // A negative exponent takes the reciprocal, so -2 gives 1/100.
    return n < 0 ? 1 / r : r;
}

// `no_places`: the second argument was Empty, which keeps the factor at 1.
EvalNote round_to(double x, bool no_places, double places) {
    // The places are rounded to an integer, NaN counted as 0, and clamped to the 32-bit range
    // before the factor is built; e.g. places 2 turns 3.14159 into round(314.159) / 100 = 3.14,
    // and places -2 turns 1234 into round(12.34) / 0.01 = 1200.
    double factor = 1;
    if (!no_places) {
        double n = std::round(places);
        if (std::isnan(n)) n = 0;
        n = std::clamp(n, -2147483648.0, 2147483647.0);
        factor = power_of_ten(static_cast<std::int64_t>(n));
    }
    return number(std::round(x * factor) / factor);
}

EvalNote iferror(const FunctionCall& call, const EvalContext& ctx) {
    EvalNote x = evaluate(call.args[0], ctx);
    // Only a single error is replaced, and the second argument is evaluated only then; a Many or
    // any other value is returned unchanged.
    if (x.is_many() || !x.single().is_error()) return x;
    if (call.args.size() == 1) return EvalResult::empty();
    return evaluate(call.args[1], ctx);
}

// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
std::int64_t total_order_key(double x) {
    auto bits = std::bit_cast<std::int64_t>(x);
    // Flipping the low 63 bits of negative doubles makes their signed patterns order as the values
    // do, e.g. -0.0 becomes -1, just below +0.0 at 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Whether `e` is nothing but `right` (or `+right`): all its later values,
// of which coalesce needs only the first that holds something.
bool bare_right(const Expression& e) {
    // Any further term, factor or exponent makes the expression more than a lone operand.
    if (!e.rest.empty() || !e.first.rest.empty() || !e.first.first.exponents.empty()) return false;
    const UnaryExpression& u = e.first.first.base;
    const auto* right = std::get_if<RightReference>(&u.operand);
    // An index picks one value and a minus sign changes them, so either disqualifies the
    // reference.
    return right != nullptr && !right->index && u.sign != Sign::Minus;
}

// What aggregation `how` makes of the values of all the nodes of a name,
// as it would of them as its only argument.
EvalResult reduce_named_values(int how, const ResultList& values) {
    // No node: the reference alone is a REF!.
    if (values.empty()) return EvalResult::error(EvalError::Ref);
    const auto name = static_cast<AggregationName>(how);
    // Coalesce keeps the first non-Empty value, error or number.
    if (name == AggregationName::Coalesce) {
        for (const EvalResult& r : values)
            if (!r.is_empty()) return r;
        return EvalResult::empty();
    }
    // Up to 16 numbers stay in the stack buffer; beyond that the monotonic resource allocates from
    // its upstream resource.
    double inline_buffer[16];
    std::pmr::monotonic_buffer_resource pool(inline_buffer, sizeof(inline_buffer));
    std::pmr::vector<double> xs(&pool);
    xs.reserve(values.size());
    // The first error wins, and Empty values are left out, so avg of 4, Empty and 8 is 6.
    for (const EvalResult& r : values) {
        if (r.is_error()) return r;
        if (r.is_number()) xs.push_back(r.value());
    }
    // Unlike fold_values, a name without numbers still reaches reduce_numbers, so sum gives -0.0,
    // count 0 and avg VALUE!.
    return reduce_numbers(name, xs).as_eval_result();
}

EvalNote coalesce(const List<Expression>& args, const EvalContext& ctx) {
    // Arguments are tried in order until one holds a non-Empty value, which is returned even if it
    // is an error; later arguments are never evaluated.
    for (const Expression& arg : args) {
        if (bare_right(arg)) {
            // A bare right asks the context only for its first non-Empty later value instead of
            // listing them all.
            const EvalResult first = ctx.get_first_right_value();
            if (!first.is_empty()) return first;
            continue;
        }
        EvalNote note = evaluate(arg, ctx);
        if (!note.is_many()) {
            if (!note.single().is_empty()) return note;
            continue;
        }
        const EvalNote::List values = note.values();  // held: it may be the only owner
        // Inside a Many the first non-Empty entry decides, as it does across arguments.
        for (const EvalResult& r : *values)
            if (!r.is_empty()) return r;
    }
    return EvalResult::empty();
}

}  // namespace

EvalNote evaluate_function(const FunctionCall& call, const EvalContext& ctx) {
    // iferror evaluates its own arguments, since it must see an error rather than stop on it.
    if (call.name == FunctionName::IfError) return iferror(call, ctx);

    const EvalNote first = evaluate(call.args[0], ctx);
    const NumberRead x = read_number(first);
    if (x.failed) return fail(x.error);
    // The second argument is evaluated only after the first read well.
    const bool two = call.args.size() > 1;
    const EvalNote second = two ? evaluate(call.args[1], ctx) : EvalNote(EvalResult::empty());
    // A missing second argument is Empty, which reads as 0 without failing; second_empty lets
    // round tell Empty places from 0.
    const NumberRead y = read_number(second);
    if (two && y.failed) return fail(y.error);
    const bool second_empty = !second.is_many() && second.single().is_empty();
    return apply_function(call.name, x.value, two, second_empty, y.value);
}

EvalNote apply_function(FunctionName name, double x, bool two, bool second_empty, double y) {
    switch (name) {
        case FunctionName::Abs: return number(std::fabs(x));
        case FunctionName::Round:
            // std::round takes halves away from zero, so -2.5 gives -3.
            if (!two) return number(std::round(x));
            return round_to(x, second_empty, y);
        case FunctionName::Ceil: return number(std::ceil(x));
        case FunctionName::Floor: return number(std::floor(x));
        case FunctionName::Pow: return number(std::pow(x, y));
        case FunctionName::Root:
            // A zero degree is VALUE!; otherwise root(8, 3) is 8^(1/3) = 2.
            if (y == 0) return fail(EvalError::Value);
            return number(std::pow(x, 1 / y));
        case FunctionName::Log:
            if (!two) {
                // One argument is base 10 and needs a positive x. With two, the base must be
                // positive and not 1, whose log of 0 would be the divisor; e.g. log(8, 2) = 3.
                if (x <= 0) return fail(EvalError::Value);
                return number(std::log10(x));
            }
            if (y == 1 || x <= 0 || y <= 0) return fail(EvalError::Value);
            return number(std::log(x) / std::log(y));
        case FunctionName::Mod:
            if (y == 0) return fail(EvalError::Value);
            return number(std::fmod(x, y));
        case FunctionName::Sign:
            // NaN is neither below nor above 0, so its sign is 0.
            return number(x < 0 ? -1.0 : x > 0 ? 1.0 : 0.0);
        case FunctionName::IfError: break;
    }
    // Reached for iferror, which evaluate_function handles before calling this, or for a value
    // outside the enumerators.
    return fail(EvalError::Error);
}

const NodeReference* whole_name(const Expression& e) {
    // As in bare_right, only a lone operand qualifies; a minus sign or an index means the values
    // are not the name's plain list.
    if (!e.rest.empty() || !e.first.rest.empty() || !e.first.first.exponents.empty()) return nullptr;
    const UnaryExpression& u = e.first.first.base;
    if (u.sign == Sign::Minus) return nullptr;
    // Parentheses and a plus sign pass the reference's values on unchanged.
    if (const auto* inner = std::get_if<Parenthesised>(&u.operand)) return whole_name(*inner->inner);
    const auto* ref = std::get_if<NodeReference>(&u.operand);
    return ref != nullptr && !ref->index ? ref : nullptr;
}

EvalNote evaluate_aggregation(const AggregationCall& call, const EvalContext& ctx) {
    // A call without arguments is treated as an empty list.
    const List<Expression> args = call.args.value_or(List<Expression>{});
    if (args.size() == 1) {
        // A single bare name goes to the context whole, keyed by the aggregation, so the context
        // may reuse the same reduction of that name; sum((@Revenue)) takes this path too.
        if (const NodeReference* ref = whole_name(args[0])) {
            return ctx.reduce_named(ref->name, false, static_cast<int>(call.name), reduce_named_values);
        }
    }
    // Coalesce stops at its first non-Empty value rather than collecting numbers, so it is never
    // handed to reduce_aggregation.
    if (call.name == AggregationName::Coalesce) return coalesce(args, ctx);
    // Everything else is collected by aggregate, which the context may replace with a result it
    // kept.
    return ctx.reduce_aggregation(call, aggregate);
}

EvalResult fold_values(int how, const ResultList& values) {
    if (values.empty()) return EvalResult::error(EvalError::Ref);  // no node: the reference alone is a REF!
    std::vector<double> xs;
    for (const EvalResult& r : values) {
        if (r.is_error()) return r;
        if (r.is_number()) xs.push_back(r.value());
    }
    // Unlike reduce_named_values, a name without numbers folds to Empty, so aggregate adds nothing
    // for it; e.g. max(@X, 3) with every X Empty gives 3.
    if (xs.empty()) return EvalResult::empty();
    // The offset makes this a different `how` from that of reduce_named_values for the same
    // aggregation; subtracting it recovers the aggregation.
    return reduce_numbers(static_cast<AggregationName>(how - Reductions::kFolded), xs).as_eval_result();
}

EvalResult aggregate(const AggregationCall& call, const EvalContext& ctx) {
    List<Expression> args = call.args.value_or(List<Expression>{});
    // Short argument lists collect without touching the heap.
    double inline_buffer[16];
    std::pmr::monotonic_buffer_resource pool(inline_buffer, sizeof(inline_buffer));
    std::pmr::vector<double> xs(&pool);
    // Only a folding aggregation with more than one argument, whose first is a bare name, folds
    // that name first; e.g. sum(@A, 5) with A holding 1 and 2 collects 3, then 5.
    const NodeReference* whole = args.size() > 1 && folds(call.name) ? whole_name(args[0]) : nullptr;
    if (whole != nullptr) {
        const int how = Reductions::kFolded + static_cast<int>(call.name);
        const EvalResult folded = ctx.reduce_named(whole->name, false, how, fold_values);
        if (folded.is_error()) return folded;
        if (folded.is_number()) xs.push_back(folded.value());
        // The first argument is already folded in, so it is dropped.
        args = {args.items + 1, args.count - 1};
    }
    for (const Expression& arg : args) {
        // An error in any argument stops the aggregation at once; Empty values are skipped, so
        // count counts only numbers.
        EvalNote note = evaluate(arg, ctx);
        if (!note.is_many()) {
            const EvalResult& r = note.single();
            if (r.is_error()) return r;
            if (r.is_number()) xs.push_back(r.value());
            continue;
        }
        const EvalNote::List values = note.values();  // held: it may be the only owner
        for (const EvalResult& r : *values) {
            if (r.is_error()) return r;
            if (r.is_number()) xs.push_back(r.value());
        }
    }

    return reduce_numbers(call.name, xs).as_eval_result();
}

EvalNote reduce_numbers(AggregationName name, std::span<double> xs) {
    const std::size_t n = xs.size();
    auto sum = [&] {
        // -0.0 is the identity of addition, so an empty sum is -0.0 and a sum of nothing but -0.0
        // stays -0.0.
        double s = -0.0;
        for (double x : xs) s += x;
        return s;
    };
    switch (name) {
        case AggregationName::Sum: return number(sum());
        case AggregationName::Mult: {
            // mult of no numbers is 1.
            double p = 1;
            for (double x : xs) p *= x;
            return number(p);
        }
        case AggregationName::Avg:
            // Avg, median, max and min of no numbers are VALUE!, and stdev needs at least two.
            if (n == 0) return fail(EvalError::Value);
            return number(sum() / static_cast<double>(n));
        case AggregationName::Median: {
            if (n == 0) return fail(EvalError::Value);
            if (n == 1) return number(xs[0]);
            // The middle of the order, selected rather than sorted: linear,
            // and without recursion, so a program step's stack holds it.
            auto before = [](double a, double b) { return total_order_key(a) < total_order_key(b); };
            // For even n the middle is the upper of the two central values, e.g. index 2 when n =
            // 4.
            const auto middle = xs.begin() + static_cast<std::ptrdiff_t>(n / 2);
            std::nth_element(xs.begin(), middle, xs.end(), before);
            if (n % 2 == 1) return number(*middle);
            // The one just below the middle: the last in order of those before it.
            return number((*std::max_element(xs.begin(), middle, before) + *middle) * 0.5);
        }
        case AggregationName::Stdev: {
            if (n < 2) return fail(EvalError::Value);
            const double mean = sum() / static_cast<double>(n);
            double s = -0.0;
            for (double x : xs) s += (x - mean) * (x - mean);
            // Divides by n - 1: for 2 and 4 the mean is 3, the squares sum to 2 and the result is
            // sqrt(2).
            return number(std::sqrt(s / static_cast<double>(n - 1)));
        }
        case AggregationName::Max:
        case AggregationName::Min: {
            if (n == 0) return fail(EvalError::Value);
            const bool max = name == AggregationName::Max;
            double acc = xs[0];
            for (std::size_t i = 1; i < n; ++i)
                acc = max ? std::fmax(acc, xs[i]) : std::fmin(acc, xs[i]);
            return number(acc);
        }
        // Counts only the numbers collected; Empty values are excluded.
        case AggregationName::Count: return number(static_cast<double>(n));
        case AggregationName::Coalesce: break;
    }
    // Coalesce has no numeric reduction and gives EvalError::Error here.
    return fail(EvalError::Error);
}

}  // namespace morvax

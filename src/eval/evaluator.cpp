/*
 * Gives a parsed formula its meaning by walking it recursively, turning each expression into an
 * EvalNote (one EvalResult or a Many list) and each condition into a Truth. Arithmetic levels
 * evaluate their operands left to right and read them through read_number, so Empty counts as 0
 * and a Many or an error ends the walk. The formula reaches outside itself only through the
 * EvalContext, which may answer from values it keeps (kept_reference, reduce_named). Boolean
 * levels short-circuit, and functions and aggregations go to evaluate_function and
 * evaluate_aggregation.
 */
#include "eval/evaluator.hpp"

#include <cmath>

namespace morvax {
namespace {

EvalNote fail(EvalError e) { return EvalResult::error(e); }
EvalNote number(double x) { return EvalResult::number(x); }

EvalNote evaluate_node_reference(const NodeReference& ref, const EvalContext& ctx) {
    // A bare name's note may be kept by the context from an earlier reader; then no list is
    // fetched at all.
    if (EvalNote kept = EvalResult(); !ref.index && ctx.kept_reference(ref.name, kept)) return kept;
    ResultList values = ctx.get_reference_value(ref.name, ref.index);
    // An unknown name, or an index past its nodes, designates nothing, which is REF!.
    if (values.empty()) return fail(EvalError::Ref);
    // With an index the context has already picked one node.
    if (ref.index || values.size() == 1) return values.front();
    // Several nodes without an index stay a Many; arithmetic on it gives MANY!, while an
    // aggregation takes each value.
    return EvalNote::many(std::move(values).to_vector());
}

// An index picks one value by the 1-based rule of extract_indexed_value, e.g. index 2 of three
// children gives the second, and 0 or 4 gives REF!. Without an index the whole list stays a Many,
// even with one entry or none.
EvalNote evaluate_listed(ResultList values, const Index& index) {
    if (index) return extract_indexed_value(values, *index);
    return EvalNote::many(std::move(values).to_vector());
}

// total of the values of nodes read in dimension 0: their sum, or the
// first error among them.
EvalResult total_values(int, const ResultList& base) {
    // Starting from -0.0 keeps a total of no numbers at -0.0; Empty values are skipped.
    double total = -0.0;
    for (const EvalResult& r : base) {
        if (r.is_error()) return r;
        if (r.is_number()) total += r.value();
    }
    return EvalResult::number(total);
}

EvalNote evaluate_modifier(const ModifierCall& call, const EvalContext& ctx) {
    // An indexed reference totals only its picked node; a bare name goes through reduce_named, so
    // the context may hand back a total it kept.
    const NodeReference& ref = call.reference;
    // All the nodes of a name: their total as the context may keep it.
    const EvalResult total = ref.index ? total_values(0, ctx.get_cross_dimensional_values(ref.name, ref.index))
                                       : ctx.reduce_named(ref.name, true, EvalContext::kTotalOf, total_values);
    // A ratio divides the node's value here by its total in dimension 0, so a zero total is
    // VALUE!; e.g. one node reading 8 in dimension 0 and 2 here gives 0.25.
    if (total.is_error() || call.name == ModifierName::Total) return total;
    if (total.value() == 0) return fail(EvalError::Value);
    // The ratio needs one node: a bare name designating several gives MANY!, Empty counts as 0 and
    // an error passes through.
    const EvalNote now = evaluate_node_reference(ref, ctx);
    if (now.is_many()) return fail(EvalError::Many);
    const EvalResult& r = now.single();
    if (r.is_number()) return number(r.value() / total.value());
    if (r.is_empty()) return number(0);
    return r;
}

EvalNote evaluate_conditional(const ConditionalCall& call, const EvalContext& ctx) {
    // Clauses are tried in order: a failed condition ends the conditional with its error, and the
    // first true one evaluates only its own result. With no true clause and no default the result
    // is Empty.
    for (const CaseClause& clause : call.clauses) {
        const Truth t = evaluate_boolean(clause.condition, ctx);
        if (t.failed) return fail(t.error);
        if (t.value) return evaluate(*clause.result, ctx);
    }
    if (call.default_value != nullptr) return evaluate(*call.default_value, ctx);
    return EvalResult::empty();
}

EvalNote evaluate_atomic(const AtomicExpression& a, const EvalContext& ctx) {
    switch (a.index()) {
        case atomic_index<NumberLiteral>: return number(std::get<NumberLiteral>(a).value);
        case atomic_index<NodeReference>: return evaluate_node_reference(std::get<NodeReference>(a), ctx);
        case atomic_index<ChildrenReference>: return evaluate_listed(ctx.get_children_values(), std::get<ChildrenReference>(a).index);
        case atomic_index<RightReference>: {
            const Index& index = std::get<RightReference>(a).index;
            if (index) return ctx.get_right_value(*index);
            return ctx.get_later_values();
        }
        case atomic_index<ModifierCall>: return evaluate_modifier(std::get<ModifierCall>(a), ctx);
        case atomic_index<FunctionCall>: return evaluate_function(std::get<FunctionCall>(a), ctx);
        case atomic_index<AggregationCall>: return evaluate_aggregation(std::get<AggregationCall>(a), ctx);
        case atomic_index<ConditionalCall>: return evaluate_conditional(std::get<ConditionalCall>(a), ctx);
        case atomic_index<EmptyLiteral>: return EvalResult::empty();
        // The remaining alternative is read as Parenthesised and its inner expression evaluated.
        default: return evaluate(*std::get<Parenthesised>(a).inner, ctx);
    }
}

// Plain IEEE comparisons, so a NaN operand makes every operator false except NotEqual.
bool compare(double l, ComparisonOperator op, double r) {
    switch (op) {
        case ComparisonOperator::EqualTo: return l == r;
        case ComparisonOperator::NotEqual: return l != r;
        case ComparisonOperator::GreaterThan: return l > r;
        case ComparisonOperator::LessThan: return l < r;
        case ComparisonOperator::GreaterOrEqual: return l >= r;
        case ComparisonOperator::LessOrEqual: return l <= r;
    }
    return false;
}

Truth evaluate_comparison(const ComparisonExpression& c, const EvalContext& ctx) {
    if (const auto* cmp = std::get_if<Comparison>(&c)) {
        const EvalNote left = evaluate(*cmp->left, ctx);
        const EvalNote right = evaluate(*cmp->right, ctx);
        // Both sides are evaluated before any check, and the left side's failure wins over the
        // right's. Empty on either side is VALUE!, unlike arithmetic, where Empty reads as 0.
        if (left.is_many() || right.is_many()) return Truth::fail(EvalError::Many);
        const EvalResult& l = left.single();
        const EvalResult& r = right.single();
        if (l.is_error()) return Truth::fail(l.error_kind());
        if (l.is_empty()) return Truth::fail(EvalError::Value);
        if (r.is_error()) return Truth::fail(r.error_kind());
        if (r.is_empty()) return Truth::fail(EvalError::Value);
        return Truth::of(compare(l.value(), cmp->op, r.value()));
    }
    if (const auto* bare = std::get_if<BareCondition>(&c)) {
        const EvalNote note = evaluate(*bare->expression, ctx);
        if (note.is_many()) return Truth::fail(EvalError::Many);
        const EvalResult& r = note.single();
        if (r.is_error()) return Truth::fail(r.error_kind());
        // A bare condition treats Empty as false and any nonzero number, NaN included, as true.
        if (r.is_empty()) return Truth::of(false);
        return Truth::of(r.value() != 0);
    }
    return evaluate_boolean(*std::get<ParenthesisedCondition>(c).inner, ctx);
}

}  // namespace

EvalNote extract_indexed_value(std::span<const EvalResult> values, std::size_t index) {
    // Index 1 is the first value; 0 or past the end is REF!, so three values accept 1 to 3.
    if (index == 0 || index > values.size()) return fail(EvalError::Ref);
    return values[index - 1];
}

EvalNote evaluate(const Value& value, const EvalContext& ctx) {
    switch (value.kind) {
        case Value::Kind::Number: return number(value.number);
        case Value::Kind::Expression: return evaluate(*value.expression, ctx);
        case Value::Kind::Empty: break;
    }
    return EvalResult::empty();
}

EvalNote evaluate(const Expression& e, const EvalContext& ctx) {
    // A lone operand passes its note through unchanged, so a Many or Empty survives; only a real
    // sum reads numbers, e.g. 3 + Empty - 1 gives 2.
    if (e.rest.empty()) return evaluate(e.first, ctx);
    const NumberRead first = read_number(evaluate(e.first, ctx));
    if (first.failed) return fail(first.error);
    double acc = first.value;
    for (const AdditionOperation& op : e.rest) {
        const NumberRead b = read_number(evaluate(op.operand, ctx));
        if (b.failed) return fail(b.error);
        acc = op.op == AddOperator::Add ? acc + b.value : acc - b.value;
    }
    return number(acc);
}

EvalNote evaluate(const MultiplicationExpression& e, const EvalContext& ctx) {
    if (e.rest.empty()) return evaluate(e.first, ctx);
    const NumberRead first = read_number(evaluate(e.first, ctx));
    if (first.failed) return fail(first.error);
    double acc = first.value;
    for (const MultiplicationOperation& op : e.rest) {
        const NumberRead b = read_number(evaluate(op.operand, ctx));
        if (b.failed) return fail(b.error);
        // Division or modulo by zero stops the whole product with VALUE!.
        if (!multiply_step(op.op, acc, b.value)) return fail(EvalError::Value);
    }
    return number(acc);
}

EvalNote evaluate(const PowerExpression& e, const EvalContext& ctx) {
    if (e.exponents.empty()) return evaluate(e.base, ctx);
    const NumberRead base = read_number(evaluate(e.base, ctx));
    if (base.failed) return fail(base.error);
    double acc = base.value;
    for (const UnaryExpression& exponent : e.exponents) {
        const NumberRead x = read_number(evaluate(exponent, ctx));
        if (x.failed) return fail(x.error);
        // Exponents apply left to right onto the accumulator, so 2^3^2 gives (2^3)^2 = 64, not
        // 2^9.
        acc = std::pow(acc, x.value);
    }
    return number(acc);
}

EvalNote evaluate(const UnaryExpression& e, const EvalContext& ctx) {
    EvalNote note = evaluate_atomic(e.operand, ctx);
    // A plus sign changes nothing, not even a Many. A minus needs one value: a Many is MANY!, an
    // error passes through and Empty becomes -0.0.
    if (e.sign != Sign::Minus) return note;
    if (note.is_many()) return fail(EvalError::Many);
    const EvalResult& r = note.single();
    if (r.is_error()) return r;
    if (r.is_empty()) return number(-0.0);
    return number(-r.value());
}

Truth evaluate_boolean(const BooleanExpression& b, const EvalContext& ctx) {
    return evaluate_boolean(b.or_expression, ctx);
}

Truth evaluate_boolean(const OrExpression& e, const EvalContext& ctx) {
    Truth t = evaluate_boolean(e.first, ctx);
    // The first true or failed operand is returned at once and later operands are never evaluated,
    // so an error after a true operand is not seen.
    if (t.failed || t.value) return t;
    for (const AndExpression& next : e.rest) {
        t = evaluate_boolean(next, ctx);
        if (t.failed || t.value) return t;
    }
    return Truth::of(false);
}

Truth evaluate_boolean(const AndExpression& e, const EvalContext& ctx) {
    Truth t = evaluate_boolean(e.first, ctx);
    // The first false or failed operand ends the conjunction in the same way.
    if (t.failed || !t.value) return t;
    for (const NegationExpression& next : e.rest) {
        t = evaluate_boolean(next, ctx);
        if (t.failed || !t.value) return t;
    }
    return Truth::of(true);
}

Truth evaluate_boolean(const NegationExpression& e, const EvalContext& ctx) {
    const Truth t = evaluate_comparison(e.comparison, ctx);
    // Negation flips only a successful truth; a failure keeps its error.
    if (t.failed || !e.negated) return t;
    return Truth::of(!t.value);
}

}  // namespace morvax

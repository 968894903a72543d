/*
 * Turns an aggregation call into a byte string that two calls share exactly when they match in
 * structure and literals, and collects every node reference it passes. describe clears the key and
 * runs a Describer over the call. The Describer walks the operator levels recursively, writing
 * kind tags, operator bytes, counts and the raw bytes of values into the borrowed string, and
 * appending references to the borrowed vector. The walk stops with false when its part budget runs
 * out or it meets an atomic kind it does not write. The caller in the header then keeps a shape
 * with no id and drops the partial key.
 */
#include "eval/aggregation_shapes.hpp"

#include <cstring>
#include <variant>

namespace morvax {
namespace {

// Every part is written with its kind and, for lists, their length first, so
// no two different trees write the same text.
class Describer {
public:
    // Both containers are borrowed and only appended to, so the caller must empty them first, as
    // describe does for the key.
    Describer(std::string& out, std::vector<const NodeReference*>& references) : out_(out), references_(references) {}

    bool aggregation(const AggregationCall& call) {
        byte(static_cast<std::uint8_t>(call.name));
        // The flag byte keeps a call without arguments apart from one with an empty list, which
        // writes a zero count instead.
        byte(call.args ? 1 : 0);
        return !call.args || expressions(*call.args);
    }

private:
    // Parts looked at before a call is left alone as too large to be worth
    // it; this also bounds the depth of the walk.
    static constexpr int kMostParts = 200;

    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    template <class T>
    void word(T x) {
        // Copies the value's bytes as they lie in memory, so a count always takes eight bytes and
        // a literal takes sizeof of its type.
        char bytes[sizeof(T)];
        std::memcpy(bytes, &x, sizeof(T));
        out_.append(bytes, sizeof(T));
    }
    void count(std::size_t n) { word(static_cast<std::uint64_t>(n)); }
    void index(const Index& i) {
        // The presence byte separates a reference with no index from one with any index, even
        // index 0.
        byte(i ? 1 : 0);
        if (i) word(static_cast<std::uint64_t>(*i));
    }
    // The budget is decremented before the test, so the 201st part fails. Only expression, unary
    // and condition spend parts, which also bounds the recursion depth.
    bool part() { return --left_ >= 0; }

    bool expressions(const List<Expression>& list) {
        count(list.size());
        for (const Expression& e : list) {
            if (!expression(e)) return false;
        }
        return true;
    }
    // An operator level: its first operand, then each operator and operand.
    template <class Level, class Operand>
    bool level(const Level& l, Operand&& operand) {
        // The count of the rest comes first, so the text shows where each level ends and nested
        // levels cannot be confused.
        count(l.rest.size());
        if (!operand(l.first)) return false;
        for (const auto& op : l.rest) {
            byte(static_cast<std::uint8_t>(op.op));
            if (!operand(op.operand)) return false;
        }
        return true;
    }
    bool expression(const Expression& e) {
        return part() && level(e, [&](const MultiplicationExpression& m) { return multiplication(m); });
    }
    bool multiplication(const MultiplicationExpression& m) {
        return level(m, [&](const PowerExpression& p) { return power(p); });
    }
    // Parts of one kind: the first, then the rest.
    template <class Part, class Write>
    bool sequence(const Part& first, const List<Part>& rest, Write&& write) {
        count(rest.size());
        if (!write(first)) return false;
        for (const Part& part : rest) {
            if (!write(part)) return false;
        }
        return true;
    }
    bool power(const PowerExpression& p) {
        return sequence(p.base, p.exponents, [&](const UnaryExpression& u) { return unary(u); });
    }
    bool unary(const UnaryExpression& u) {
        if (!part()) return false;
        byte(static_cast<std::uint8_t>(u.sign));
        const AtomicExpression& a = u.operand;
        // The variant index is written before the content, so alternatives whose payload bytes
        // match still give different text.
        byte(static_cast<std::uint8_t>(a.index()));
        switch (a.index()) {
            case atomic_index<NumberLiteral>: word(std::get<NumberLiteral>(a).value); return true;
            case atomic_index<NodeReference>: {
                const NodeReference& ref = std::get<NodeReference>(a);
                // The length comes before the name, so neighbouring names cannot run together:
                // "ab" then "c" differs from "a" then "bc".
                count(ref.name.size());
                out_.append(ref.name);
                index(ref.index);
                // These pointers point into the call's tree and are valid only as long as that
                // tree lives.
                references_.push_back(&ref);
                return true;
            }
            case atomic_index<FunctionCall>: {
                const FunctionCall& call = std::get<FunctionCall>(a);
                byte(static_cast<std::uint8_t>(call.name));
                return expressions(call.args);
            }
            case atomic_index<AggregationCall>: return aggregation(std::get<AggregationCall>(a));
            case atomic_index<ConditionalCall>: {
                const ConditionalCall& call = std::get<ConditionalCall>(a);
                byte(static_cast<std::uint8_t>(call.name));
                count(call.clauses.size());
                for (const CaseClause& clause : call.clauses) {
                    if (!condition(clause.condition.or_expression) || !expression(*clause.result)) return false;
                }
                // As with the arguments, a flag separates a missing default from a present one.
                byte(call.default_value != nullptr ? 1 : 0);
                return call.default_value == nullptr || expression(*call.default_value);
            }
            case atomic_index<EmptyLiteral>: return true;
            case atomic_index<Parenthesised>: return expression(*std::get<Parenthesised>(a).inner);
            default: return false;  // children, right, total and ratio read where they stand
        }
    }
    bool condition(const OrExpression& o) {
        return part() && sequence(o.first, o.rest, [&](const AndExpression& a) { return conjunction(a); });
    }
    bool conjunction(const AndExpression& a) {
        return sequence(a.first, a.rest, [&](const NegationExpression& n) { return negation(n); });
    }
    bool negation(const NegationExpression& n) {
        byte(n.negated ? 1 : 0);
        byte(static_cast<std::uint8_t>(n.comparison.index()));
        if (const auto* c = std::get_if<Comparison>(&n.comparison)) {
            byte(static_cast<std::uint8_t>(c->op));
            return expression(*c->left) && expression(*c->right);
        }
        if (const auto* b = std::get_if<BareCondition>(&n.comparison)) return expression(*b->expression);
        // Any other kind is a parenthesised condition. Going back through condition spends a part,
        // so deep nesting counts against the budget.
        return condition(std::get<ParenthesisedCondition>(n.comparison).inner->or_expression);
    }

    std::string& out_;
    std::vector<const NodeReference*>& references_;
    int left_ = kMostParts;
};

}  // namespace

bool AggregationShapes::describe(const AggregationCall& call, std::string& key,
                                 std::vector<const NodeReference*>& references) {
    // Cleared because the Describer only appends, and the header passes the same key_ string for
    // every call it describes.
    key.clear();
    return Describer(key, references).aggregation(call);
}

}  // namespace morvax

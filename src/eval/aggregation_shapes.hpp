// The aggregations of syntax trees whose arguments read named nodes alone:
// no children, no right, no total or ratio. Such an aggregation gives the
// same at every node that holds it, so an evaluation may keep what it gave
// for its later readers (`sum(@Revenue; @Other)` in every department's share
// of it would otherwise read every department's nodes in each department).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "eval/flat_map.hpp"
#include "eval/reductions.hpp"
#include "eval/types.hpp"
#include "parser/ast.hpp"

namespace morvax {

class AggregationShapes {
public:
    struct Shape {
        // The same for aggregations alike in every part and literal, and
        // their readers; null where the aggregation is not one of these, or
        // reads too few nodes for its answer to be worth keeping.
        Reductions::Readers* id = nullptr;
        std::vector<std::span<const NodePtr>> reads;  // what each of its references designates

        // Gives `visit` every node read, until it returns false (then false).
        template <class Visit>
        bool each_read(Visit& visit) const {
            for (const std::span<const NodePtr> nodes : reads) {
                for (const NodePtr n : nodes) {
                    if (!visit(n)) return false;
                }
            }
            return true;
        }
    };

    // The shape of `call`, `find(name)` giving the nodes of a name. Made once
    // per call; the shape stays where it is until this object goes.
    template <class Find>
    const Shape& of(const AggregationCall& call, Find&& find) {
        auto [place, made] = known_.try_emplace(&call);
        if (!made) return shapes_[*place];
        *place = static_cast<std::uint32_t>(shapes_.size());
        Shape& shape = shapes_.emplace_back();
        std::vector<const NodeReference*> references;
        if (!describe(call, key_, references)) return shape;
        std::size_t count = 0;
        for (const NodeReference* ref : references) {
            std::span<const NodePtr> nodes = find(ref->name);
            if (ref->index) nodes = *ref->index >= 1 && *ref->index <= nodes.size() ? nodes.subspan(*ref->index - 1, 1)
                                                                                     : std::span<const NodePtr>();
            shape.reads.push_back(nodes);
            count += nodes.size();
        }
        if (count < Reductions::kFrom) {
            shape.reads.clear();
            return shape;
        }
        shape.id = &ids_[key_];
        return shape;
    }

private:
    // Writes into `key` a text of `call` that two calls share exactly when
    // they are alike, and its references into `references`; false where it
    // reads anything but named nodes, or is large.
    static bool describe(const AggregationCall& call, std::string& key, std::vector<const NodeReference*>& references);

    FlatMap<const AggregationCall*, std::uint32_t, PointerHash> known_;
    std::deque<Shape> shapes_;  // a deque: a shape stays put while others are made
    std::unordered_map<std::string, Reductions::Readers> ids_;  // a node map: its values stay put
    std::string key_;
};

}  // namespace morvax

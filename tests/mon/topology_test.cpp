// The topology pass: adjacency, layers (chain, cycle, graph-only and missing ids), root causes,
// and a chain long enough that a recursive walk would exhaust the stack.

#include "cli/cmd/mon/topology.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <initializer_list>

using namespace qel::cli;

namespace {

FleetSnapshot graph(std::initializer_list<std::pair<const char*, Health>> nodes, std::vector<FleetEdge> edges,
                    bool deployed = true) {
    FleetSnapshot s;
    for (const auto& [id, health] : nodes) {
        FleetNode n;
        n.id = id;
        n.health = health;
        n.has_deployment = deployed;
        s.nodes.emplace(id, n);
    }
    s.edges = std::move(edges);
    return s;
}

std::uint32_t layer(const FleetSnapshot& s, const char* id) { return s.nodes.at(id).layer; }
std::optional<std::string> cause(const FleetSnapshot& s, const char* id) { return s.nodes.at(id).root_cause; }

TEST(Topology, WithoutEdges) {
    auto s = graph({{"a", Health::Healthy}, {"b", Health::Stuck}}, {});
    s.nodes.at("a").has_deployment = false;
    build_topology(s);
    EXPECT_TRUE(s.upstream.at("a").empty());
    EXPECT_TRUE(s.downstream.at("b").empty());
    EXPECT_FALSE(s.nodes.at("a").connected);
    EXPECT_EQ(layer(s, "a"), 0u);  // graph-only
    EXPECT_EQ(layer(s, "b"), 1u);
    EXPECT_EQ(cause(s, "a"), std::nullopt);
    EXPECT_EQ(cause(s, "b"), "b");  // broken with no broken parent: itself
}

TEST(Topology, ChainLayersAndAdjacency) {
    auto s = graph({{"A", Health::Healthy}, {"B", Health::Healthy}, {"C", Health::Healthy}}, {{"A", "B"}, {"B", "C"}});
    build_topology(s);
    EXPECT_EQ(layer(s, "A"), 1u);
    EXPECT_EQ(layer(s, "B"), 2u);
    EXPECT_EQ(layer(s, "C"), 3u);
    EXPECT_EQ(s.upstream.at("C"), std::vector<std::string>{"B"});
    EXPECT_EQ(s.downstream.at("A"), std::vector<std::string>{"B"});
    EXPECT_TRUE(s.nodes.at("C").connected);
}

TEST(Topology, CycleEndsWithTheFirstVisitedDeepest) {
    auto s = graph({{"A", Health::Healthy}, {"B", Health::Healthy}}, {{"A", "B"}, {"B", "A"}});
    build_topology(s);  // A comes first in map order
    EXPECT_EQ(layer(s, "A"), 3u);
    EXPECT_EQ(layer(s, "B"), 2u);
}

TEST(Topology, GraphOnlyParentsAreSkippedAndMissingIdsCountAsDeployed) {
    auto s = graph({{"dep", Health::Healthy}, {"feed", Health::Healthy}}, {{"feed", "dep"}, {"ghost", "dep"}});
    s.nodes.at("feed").has_deployment = false;
    build_topology(s);
    EXPECT_EQ(layer(s, "feed"), 0u);
    // "ghost" is no node: lists are made for it, and as a parent it sits in layer 1.
    EXPECT_EQ(layer(s, "dep"), 2u);
    EXPECT_EQ(s.downstream.at("ghost"), std::vector<std::string>{"dep"});
    EXPECT_FALSE(s.upstream.contains("ghost"));
    EXPECT_FALSE(s.nodes.contains("ghost"));
}

TEST(Topology, RootCauseIsTheTopmostBrokenAncestor) {
    // gp -> p -> child, all broken; a healthy parent in between stops the walk.
    auto s = graph({{"child", Health::Stuck},
                    {"gp", Health::Aborted},
                    {"other", Health::Aborted},
                    {"p", Health::Aborted},
                    {"q", Health::Healthy},
                    {"solo", Health::Lagging}},
                   {{"gp", "p"}, {"q", "child"}, {"p", "child"}, {"other", "q"}, {"solo", "gp"}});
    build_topology(s);
    EXPECT_EQ(cause(s, "child"), "gp");  // the first broken parent in list order is p, then gp
    EXPECT_EQ(cause(s, "p"), "gp");
    EXPECT_EQ(cause(s, "gp"), "gp");
    EXPECT_EQ(cause(s, "other"), "other");
    EXPECT_EQ(cause(s, "q"), std::nullopt);
    EXPECT_EQ(cause(s, "solo"), std::nullopt);
}

TEST(Topology, RootCauseInABrokenCycleStopsAtTheRepeat) {
    // x -> y -> z -> y: the walk from x enters the cycle at y; cycle members are their own cause.
    auto s = graph({{"x", Health::Stuck}, {"y", Health::Stuck}, {"z", Health::Aborted}},
                   {{"y", "x"}, {"z", "y"}, {"y", "z"}});
    build_topology(s);
    EXPECT_EQ(cause(s, "x"), "y");
    EXPECT_EQ(cause(s, "y"), "y");
    EXPECT_EQ(cause(s, "z"), "z");
    auto self = graph({{"s", Health::Stuck}}, {{"s", "s"}});
    build_topology(self);
    EXPECT_EQ(cause(self, "s"), "s");
}

TEST(Topology, HundredThousandNodeChain) {
    constexpr int kNodes = 100'000;
    FleetSnapshot s;
    for (int i = 0; i < kNodes; ++i) {
        FleetNode n;
        n.id = fmt::format("n{:06}", i);
        n.has_deployment = true;
        n.health = Health::Stuck;
        s.nodes.emplace(n.id, n);
        if (i > 0) s.edges.emplace_back(fmt::format("n{:06}", i - 1), n.id);
    }
    build_topology(s);
    EXPECT_EQ(s.nodes.at("n000000").layer, 1u);
    EXPECT_EQ(s.nodes.at("n099999").layer, static_cast<std::uint32_t>(kNodes));
    EXPECT_EQ(s.nodes.at("n099999").root_cause, "n000000");
    EXPECT_EQ(s.nodes.at("n050000").root_cause, "n000000");

    // The same chain walked from its far end first (ids descending), and as a cycle.
    FleetSnapshot r;
    for (int i = 0; i < kNodes; ++i) {
        FleetNode n;
        n.id = fmt::format("n{:06}", i);
        n.has_deployment = true;
        r.nodes.emplace(n.id, n);
        r.edges.emplace_back(fmt::format("n{:06}", i), fmt::format("n{:06}", (i + kNodes - 1) % kNodes));
    }
    build_topology(r);
    EXPECT_GE(r.nodes.at("n000000").layer, 1u);
}

TEST(Topology, LayersGroupEveryNodeByLabelThenId) {
    auto s = graph({{"b2", Health::Healthy}, {"a", Health::Healthy}, {"b1", Health::Healthy}, {"c", Health::Healthy}},
                   {{"a", "c"}});
    s.nodes.at("b1").label = "same";
    s.nodes.at("b2").label = "same";
    s.nodes.at("a").label = "zeta";
    s.nodes.at("c").label = "c";
    build_topology(s);
    // Two nodes share a label in layer 1: both are listed. "ghost" is no node.
    const auto layers = group_layers(s, {"c", "b2", "ghost", "a", "b1", "a"});
    EXPECT_EQ(layers, (std::vector<std::vector<std::string>>{{"b1", "b2", "a"}, {"c"}}));
    EXPECT_TRUE(group_layers(s, {}).empty());
}

}  // namespace

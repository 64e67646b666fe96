"""Genetic programming with DEAP, each generation's population scored by one `vf.screen` call.

DEAP grows expression trees; here a tree is never run as Python: it is written out as a
formula, and the whole population goes to `screen` at once (shared sub-expressions computed
once, the label and the date layout made once). The fitness is |rank IC IR|; a tree that fails
(say, a window too long for the data) scores 0.

    pip install deap 'vorel_factor[progress]'
    python docs/examples/screen_deap.py
"""

from __future__ import annotations

import math
import operator
import random

from deap import algorithms, base, creator, gp, tools

import vorel_factor as vf

# Primitives stand for formula operators; their Python functions are never called.
WINDOWED = {"Mean": (5, 20), "Std": (10, 20), "Delta": (1, 5), "Rank": (10,)}


def primitive_set() -> gp.PrimitiveSet:
    pset = gp.PrimitiveSet("MAIN", 0)
    for op in ("Add", "Sub", "Mul", "Div"):
        pset.addPrimitive(operator.add, 2, name=op)
    for op in ("Neg", "CSRank"):
        pset.addPrimitive(operator.neg, 1, name=op)
    for op, windows in WINDOWED.items():
        for w in windows:
            pset.addPrimitive(operator.neg, 1, name=f"{op}_{w}")
    for field in ("close", "open", "high", "low", "volume"):
        pset.addTerminal(f"${field}", name=field)
    return pset


def to_formula(tree: gp.PrimitiveTree) -> str:
    """A tree (DEAP's prefix list of nodes) as a formula text."""
    infix = {"Add": "+", "Sub": "-", "Mul": "*", "Div": "/"}

    def walk(i: int) -> tuple[str, int]:
        node = tree[i]
        if isinstance(node, gp.Terminal):
            return f"${node.name}", i + 1
        args, j = [], i + 1
        for _ in range(node.arity):
            text, j = walk(j)
            args.append(text)
        name = node.name
        if name in infix:
            return f"({args[0]} {infix[name]} {args[1]})", j
        if name == "Neg":
            return f"(-{args[0]})", j
        if "_" in name:
            op, window = name.split("_")
            return f"{op}({args[0]}, {window})", j
        return f"{name}({args[0]})", j

    return walk(0)[0]


def evolve(panel, population: int = 60, generations: int = 3, seed: int = 1):
    """Runs DEAP's simple algorithm; returns the hall of fame (best trees) and the last
    population's screen table."""
    random.seed(seed)
    pset = primitive_set()
    if not hasattr(creator, "FitnessIC"):
        creator.create("FitnessIC", base.Fitness, weights=(1.0,))
        creator.create("Individual", gp.PrimitiveTree, fitness=creator.FitnessIC)
    toolbox = base.Toolbox()
    toolbox.register("expr", gp.genHalfAndHalf, pset=pset, min_=1, max_=3)
    toolbox.register("individual", tools.initIterate, creator.Individual, toolbox.expr)
    toolbox.register("population", tools.initRepeat, list, toolbox.individual)
    toolbox.register("select", tools.selTournament, tournsize=3)
    toolbox.register("mate", gp.cxOnePoint)
    toolbox.register("expr_mut", gp.genFull, min_=0, max_=2)
    toolbox.register("mutate", gp.mutUniform, expr=toolbox.expr_mut, pset=pset)
    limit = gp.staticLimit(key=operator.attrgetter("height"), max_value=6)
    toolbox.decorate("mate", limit)
    toolbox.decorate("mutate", limit)

    last = {}

    # DEAP evaluates through toolbox.map(evaluate, individuals): this map scores them all in
    # one screen call instead of one analysis per individual.
    def screen_population(_evaluate, individuals):
        individuals = list(individuals)
        table = vf.screen(panel, [to_formula(ind) for ind in individuals])
        last["table"] = table
        return [(0.0 if v is None or math.isnan(v) else abs(v),)
                for v in table.column("rank_ic_ir").to_pylist()]

    toolbox.register("evaluate", lambda ind: None)  # never called: the map does the work
    toolbox.register("map", screen_population)
    fame = tools.HallOfFame(5)
    pop = toolbox.population(n=population)
    algorithms.eaSimple(pop, toolbox, cxpb=0.5, mutpb=0.2, ngen=generations, halloffame=fame,
                        verbose=False)
    return fame, last["table"]


if __name__ == "__main__":
    fame, table = evolve(vf.sample.generate_panel(), population=200, generations=5)
    for tree in fame:
        print(f"{tree.fitness.values[0]:.4f}  {to_formula(tree)}")

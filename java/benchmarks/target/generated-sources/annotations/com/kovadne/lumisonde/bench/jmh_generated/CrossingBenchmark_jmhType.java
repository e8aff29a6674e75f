package com.kovadne.lumisonde.bench.jmh_generated;
public class CrossingBenchmark_jmhType extends CrossingBenchmark_jmhType_B3 {
}


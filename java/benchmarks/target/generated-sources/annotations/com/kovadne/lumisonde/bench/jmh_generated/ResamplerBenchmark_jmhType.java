package com.kovadne.lumisonde.bench.jmh_generated;
public class ResamplerBenchmark_jmhType extends ResamplerBenchmark_jmhType_B3 {
}


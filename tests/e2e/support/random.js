// Seeded pseudo-random numbers for the randomized tests: the same seed
// gives the same sequence on every machine.
//
//   const random = rng(seed);    // random() in [0, 1)
'use strict';

// mulberry32: small, and the same sequence everywhere.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6D2B79F5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = { rng };

// SPDX-License-Identifier: MIT
// Kept out of the format: the check must fail on it.
int  Twice( int x ){return x*2;}

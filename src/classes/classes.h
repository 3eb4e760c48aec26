// SPDX-License-Identifier: MIT
// The product's four desktop object classes, implemented in the module "xjdesk", and their
// replacement of the host desktop's disk, printer, folder and data-file classes.
#pragma once

// Registers each product class and makes it replace its host class, pair by pair. The
// registry's answers are not examined: all eight calls are always made.
void RegisterClasses();

// Undoes each replacement and deregisters each product class, pair by pair, in the same
// order; all eight calls are always made, also when none of them succeeds.
void DeregisterClasses();

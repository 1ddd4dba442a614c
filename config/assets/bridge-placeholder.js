// Stands in for the shell's bridge script until the window's backend provides one; the asset
// table's script digest is computed from whichever of the two the build finds.

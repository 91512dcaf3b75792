// Compiles nothing of its own: the target that owns a precompiled header shared by others.

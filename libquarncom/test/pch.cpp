// The object that carries the precompiled headers of libquarncom's test programs.

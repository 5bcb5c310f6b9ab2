// Vertex shader of the shader library.

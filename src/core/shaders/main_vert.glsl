// Vertex stage of the colouring program: the unit square fills the viewport.
#extension GL_ARB_explicit_uniform_location : require

layout(location = 0) in vec2 coord;
out vec2 coord_0;

void main()
{
  coord_0 = coord;
  gl_Position = vec4(2.0 * coord - 1.0, 0.0, 1.0);
}

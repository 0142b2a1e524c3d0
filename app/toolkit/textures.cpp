// GL textures.

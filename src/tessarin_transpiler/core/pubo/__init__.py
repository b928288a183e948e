"""Binary lowering: a compiled instance to a polynomial unconstrained binary
model and back.

- `as_pubo.transpile_as_pubo` encodes integer variables into bits
  (`int_encoder`), reduces every polynomial to a binary model (`bit_encode`),
  turns constraints into penalty parts and returns a `pubo_builder.PuboBuilder`,
  which gives the final model for chosen penalty weights, as a dict, as
  numpy arrays or as a dimod.BinaryQuadraticModel.
- `bit_decode.decode_from_dict_binary_result` turns the samples of a binary
  sampler (maps, or a dimod.SampleSet) back into a sample set of the
  problem's variables.
"""

// placeholder until the simulator core lands

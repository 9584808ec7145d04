# Analogue and PWM board: the program's eight ADC inputs fed with waveforms, its eight PWM
# outputs as plain files with a 20 ms period.
jfz_adc() { echo "/korva/jfz/$NS/adc"; }


demo_layout() {
  local chip ch
  for chip in 0 4; do
    for ch in 0 1 2 3; do
      mkdir -p "$BOARD/sys/class/pwm/pwmchip$chip/pwm$ch"
      echo 20000000 >"$BOARD/sys/class/pwm/pwmchip$chip/pwm$ch/period"
      echo 0 >"$BOARD/sys/class/pwm/pwmchip$chip/pwm$ch/duty_cycle"
    done
  done
  # The inputs must exist before the program opens them; the writer rewrites them in place.
  mkdir -p "$BOARD/sys/bus/iio/devices/iio:device0"
  for ch in 1 2 4 5 6 7 9 14; do printf '0    \n' >"$BOARD/sys/bus/iio/devices/iio:device0/in_voltage${ch}_raw"; done
  # A demo machine is shared: 100 samples a second instead of the factory 10000.
  sed -i 's/^  value: 10000$/  value: 100/' "$BOARD/opt/korva/config/current/jfz/launch_param_jfz.yaml"
  # No simulated devices: the board simulator only for its faults file.
  mkdir -p "$BOARD/sim"
  echo "devices: []" >"$BOARD/sim/board.yaml"
}

demo_simulators() {
  start sim-iio-waveforms "$BUILD/bin/sim_iio_waveforms" --root "$BOARD" --period 20
}

demo_units() {
  unit korva-nuv-jfz.service env LD_PRELOAD="$SIM_BOARD" "$BUILD/bin/korva_nuv_jfz"
  unit_stop_post korva-nuv-jfz.service env LD_PRELOAD="$SIM_BOARD" "$BUILD/bin/korva_nuv_outputs_off" jfz
}

demo_check() {
  check_first "$(jfz_adc)" data 20 /adc
}

demo_banner() {
  cat <<EOB
  korva_nuv_jfz      node /korva_jfz_${NS}_nuv_jfz, inputs from sim_iio_waveforms
                     ADC topic $(jfz_adc) (std_msgs/Float32MultiArray, 8 entries 0..1, 100 Hz here)
                     PWM topics /korva/jfz/$NS/pwm0 .. pwm7 (std_msgs/Float32, fraction of the 20 ms period)
                     browser WebSocket ws://127.0.0.1:5580 (accepts clients, sends nothing)
    $ROS2 topic echo $(jfz_adc)
    $ROS2 topic pub /korva/jfz/$NS/pwm0 std_msgs/msg/Float32 "{data: 0.25}" --once
    cat $BOARD/sys/class/pwm/pwmchip0/pwm0/duty_cycle        # 5000000 after the pub above
    echo "/sys/bus/iio/devices/iio:device0/in_voltage1_raw fail" >$BOARD/sim/faults   # input 0 fails ("slow <ms>" for a slow one); : >$BOARD/sim/faults mends it
EOB
}
